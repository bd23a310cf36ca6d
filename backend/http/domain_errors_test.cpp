/*
 * Pins down both ways out of a domain result: an error becomes an HttpError with the status of its
 * kind and its detail unchanged, and a value becomes a 200 Reply.
 */
#include "http/domain_errors.h"

#include <gtest/gtest.h>

namespace halcyra::http {
namespace {

TEST(DomainErrors, EachKindHasItsStatusAndTheDetailGoesOutAsItIs) {
  struct Case {
    core::Error error;
    unsigned status;
  } cases[] = {{core::bad_input("Field 'x' must be a string."), 400},
               {core::not_found("Unknown device: x"), 404},
               {core::conflict("Pixel is not connected."), 409},
               {core::unavailable("Pixel does not support media control."), 409}};
  for (const auto& c : cases) {
    HttpError e = to_http_error(c.error);
    EXPECT_EQ(e.status(), c.status) << c.error.detail;
    EXPECT_EQ(e.detail(), c.error.detail);
  }
}

TEST(DomainErrors, AValueBecomesA200Reply) {
  Reply r = reply(core::Result<nlohmann::json>(nlohmann::json{{"ok", true}}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*r.body, (nlohmann::json{{"ok", true}}));
  // With an error inside, the same call leaves by exception, so no Reply comes back to look at.
  EXPECT_THROW(reply(core::Result<nlohmann::json>(core::not_found("gone"))), HttpError);
}

}  // namespace
}  // namespace halcyra::http
