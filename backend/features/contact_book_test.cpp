/*
 * Checks vCard reading, the naming of numbers and the paged contact requests. A table of small
 * cards goes through read_vcard alone, comparing the name and the numbers exactly. A recorded
 * phone answer then goes through ContactBook, and last an SmsModel on a recording port plays the
 * whole exchange, with the test answering as the phone. The fixture test needs
 * HALCYRA_PHONE_FIXTURES to name the folder that holds the JSON file.
 */
#include "contact_book.h"

#include <fstream>

#include <gtest/gtest.h>

#include "doubles/recording_phone_port.h"
#include "sms_model.h"
#include "vcard.h"

namespace halcyra::features {
namespace {

// One row of the card table. The rows are filled by position, so the order of the fields matters.
// The what text also becomes the test's name suffix, so it must be unique and made of letters,
// digits and underscores only, or GoogleTest refuses the suite.
struct CardCase {
  const char* what;
  const char* card;
  const char* name;
  // Spelled as read_vcard returns them, with spaces and dashes kept, and in the order of the card.
  // The shortening to a key happens later, in ContactBook. Empty means the card must yield no
  // number.
  std::vector<std::string> numbers;
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as CardCase.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.what; }

class VCardTest : public testing::TestWithParam<CardCase> {};

TEST_P(VCardTest, NameAndNumbersAsThePhoneMeantThem) {
  auto card = read_vcard(GetParam().card);
  EXPECT_EQ(card.name, GetParam().name);
  // Compares the whole vector, so a missing, extra or reordered number fails the row, as does a
  // changed space within one.
  EXPECT_EQ(card.numbers, GetParam().numbers);
}

// Cards as phones and address books of the last twenty years write them.
INSTANTIATE_TEST_SUITE_P(
    Cards, VCardTest,
    testing::Values(
        CardCase{"v21_quoted_printable_utf8",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Zo=C3=AB =C3=91=C3=BA=C3=B1ez\r\n"
                 "TEL;CELL:+34 612 34 56 78\r\nEND:VCARD\r\n",
                 "Zoë Ñúñez",
                 {"+34 612 34 56 78"}},
        // Android's writer: every byte escaped, a soft line break before column 76.
        CardCase{"v21_android_soft_line_break",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=41=6E=61=20=53=6F=66=C3=AD=61=20=4D="
                 "75=C3=B1=6F=7A=20=64=65=20=6C=61=\r\n=20=50=65=C3=B1=61=20=44=C3=AD=61=7A\r\n"
                 "TEL;CELL:+52 55 1234 5678\r\nEND:VCARD\r\n",
                 "Ana Sofía Muñoz de la Peña Díaz",
                 {"+52 55 1234 5678"}},
        CardCase{"v21_bare_encoding_parameter",
                 "BEGIN:VCARD\nVERSION:2.1\nFN;QUOTED-PRINTABLE;CHARSET=UTF-8:Ren=C3=A9e\n"
                 "TEL;HOME;VOICE:555-0100\nEND:VCARD\n",
                 "Renée",
                 {"555-0100"}},
        CardCase{"v21_latin1",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Zo=EB =D1=FA=F1ez\r\nEND:VCARD",
                 "Zoë Ñúñez",
                 {}},
        CardCase{"v21_windows1252_through_iconv",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=windows-1252;ENCODING=QUOTED-PRINTABLE:Fran=E7ois =80 =93Frank=94\r\n"
                 "END:VCARD",
                 "François € “Frank”",
                 {}},
        CardCase{"v21_shift_jis_through_iconv",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=8E=52=93=63\r\n"
                 "TEL:090-1234-5678\r\nEND:VCARD",
                 "山田",
                 {"090-1234-5678"}},
        CardCase{"unknown_charset_is_not_guessed",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;CHARSET=X-NO-SUCH-SET;ENCODING=QUOTED-PRINTABLE:Jos=E9\r\nEND:VCARD",
                 "Jos\uFFFD",
                 {}},
        CardCase{"bad_utf8_is_replaced",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bad \xff name\r\nEND:VCARD",
                 "Bad \uFFFD name",
                 {}},
        CardCase{"qp_literal_and_broken_escapes",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "FN;ENCODING=QUOTED-PRINTABLE:A=3DB =ZZ C=",
                 "A=B =ZZ C",
                 {}},
        CardCase{"v21_only_structured_name",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                 "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;Dr.;\r\n"
                 "TEL;WORK:+49 30 1234567\r\nEND:VCARD",
                 "Dr. Jürgen Müller",
                 {"+49 30 1234567"}},
        // 2.1 folds before whitespace that is part of the value; 3.0 drops the fold's space.
        CardCase{"v21_fold_keeps_the_space",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Anna\r\n Maria\r\nEND:VCARD",
                 "Anna Maria",
                 {}},
        CardCase{"v30_fold_drops_one_space",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Maximilian Alexan\r\n der\r\n"
                 "TEL;TYPE=CELL:+49 171\r\n\t2345678\r\nEND:VCARD",
                 "Maximilian Alexander",
                 {"+49 1712345678"}},
        CardCase{"v30_escapes",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith\\, Jr.;John;;;\r\n"
                 "FN:Smith\\, John \\; Jr. \\\\ Co\r\nEND:VCARD",
                 "Smith, John ; Jr. \\ Co",
                 {}},
        CardCase{"v30_escaped_structured_name",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith\\, Jr.;John;Paul,George;;\r\nEND:VCARD",
                 "John Paul George Smith, Jr.",
                 {}},
        CardCase{
            "v30_base64_name",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;ENCODING=b;CHARSET=UTF-8:Wm/DqyDDkcO6w7Fleg==\r\n"
            "END:VCARD",
            "Zoë Ñúñez",
            {}},
        CardCase{"v40_tel_uri_and_quoted_parameter",
                 "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Zoë Ñúñez\r\n"
                 "TEL;VALUE=uri;TYPE=\"cell,voice\":tel:+34-612-345-678\r\n"
                 "item1.TEL;PREF=1:+1 555 0100\r\nEND:VCARD",
                 "Zoë Ñúñez",
                 {"+34-612-345-678", "+1 555 0100"}},
        // A photo before the name: its folded BASE64 block ends with a blank line.
        CardCase{"v21_photo_block_is_skipped",
                 "BEGIN:VCARD\r\nVERSION:2.1\r\nPHOTO;ENCODING=BASE64;JPEG:/9j/4AAQSkZJRgABAQ\r\n"
                 "  AAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U\r\n  HRofHh0aHBwgJC4\r\n"
                 "\r\nFN:Ann Lee\r\nTEL;CELL:0151 2345678\r\nEND:VCARD\r\n",
                 "Ann Lee",
                 {"0151 2345678"}},
        CardCase{"no_name_at_all",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:+1 555 0199\r\nEND:VCARD",
                 "",
                 {"+1 555 0199"}}),
    [](const auto& info) { return std::string(info.param.what); });

// The fixture holds a response as the stock app sends it (Android's own vCard 2.1 export).
TEST(ContactBookTest, TheStockAppsCardsNameTheirNumbers) {
  std::ifstream in(std::string(HALCYRA_PHONE_FIXTURES) + "/contacts_vcards_qp.json");
  // Stops here when the fixture cannot be opened; parsing an unreadable stream would throw and
  // hide the real cause.
  ASSERT_TRUE(in);
  auto packet = nlohmann::json::parse(in);
  ASSERT_EQ(packet["type"], ContactBook::kCardsPacket);
  ContactBook book;
  book.add_cards("phone1", packet["body"]);
  // The addresses are looked up by key, not by spelling. "+34612345678" becomes 4612345678, so a
  // card that writes the same number with spaces still matches. "+15550100" has only eight digits
  // and is compared whole, as 15550100.
  struct {
    const char* address;
    const char* name;
  } const rows[] = {{"+34612345678", "Zoë Ñúñez"},
                    {"+52 55 1234 5678", "Ana Sofía Muñoz de la Peña Díaz"},
                    {"+15550100", "Ann Lee"},
                    {"0151 12345678", "Ann Lee"}};
  // name_for returns an optional, so a number that is not found compares unequal to the expected
  // name and fails, without the optional being opened.
  for (const auto& row : rows) EXPECT_EQ(book.name_for("phone1", row.address), row.name);
  // Names belong to the phone that sent them: the same number is unknown under another device id.
  EXPECT_EQ(book.name_for("phone2", "+34612345678"), std::nullopt);
}

// A large address book is asked for a page of ids at a time, each page once the phone has
// answered the one before, so no single answer grows past the link's line limit.
TEST(ContactBookTest, ManyContactsAreAskedForInPages) {
  RecordingPhonePort port;
  add_standard_phones(port);
  SmsModel model(port);
  // A fixed time goes with every packet, so the run does not depend on the real clock.
  const auto now = Clock::time_point(std::chrono::milliseconds(1797334864492));
  nlohmann::json ids{{"uids", nlohmann::json::array()}};
  // Each id appears twice, in the "uids" list and as a member of its own. ids_of must use the list
  // alone: the members come in text order, "0", "1", "10", "100", so the second page would not
  // begin with "50".
  for (int i = 0; i < 120; ++i) {
    ids["uids"].push_back(std::to_string(i));
    ids[std::to_string(i)] = 1;
  }
  // The id listing makes the model send the first request, which gives the loop below something to
  // answer.
  model.on_packet("phone1", ContactBook::kIdsPacket, ids, now);
  std::vector<std::size_t> pages;
  // The size is read again on each pass because answering one request may add the next. The loop
  // ends when an answer brings no further request, here after the third.
  for (std::size_t asked = 0; asked < port.sent.size(); ++asked) {
    auto request = port.sent[asked];  // sending the answer adds to port.sent
    ASSERT_EQ(request.type, ContactBook::kAskCardsPacket);
    pages.push_back(request.body["uids"].size());
    // Pages must begin with "0", "50" and "100". This catches a mistake in the reversal that
    // set_unasked does and next_page undoes by taking ids off the end.
    EXPECT_EQ(request.body["uids"][0], std::to_string(50 * asked)) << "pages in order";
    // The answer repeats the asked ids but carries no cards. That is enough to bring the next
    // request, so paging must not depend on any name being found.
    nlohmann::json cards{{"uids", request.body["uids"]}};
    model.on_packet("phone1", ContactBook::kCardsPacket, cards, now);
    // Three requests are expected. The limit stops the test if the model keeps asking without end,
    // since each answer would otherwise lengthen the loop.
    ASSERT_LT(port.sent.size(), 10u);
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
}

}  // namespace
}  // namespace halcyra::features
