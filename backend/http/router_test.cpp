/*
 * Checks how the router picks handlers, fills path parameters and turns bad paths and bodies into
 * status codes. The tests build a fresh table with make_router() and call dispatch directly, with
 * no socket involved. The parameterised cases go through status_of(), which makes returned and
 * thrown answers comparable.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace halcyra::http {
namespace {

Router make_router() {
  Router r;
  r.get("/devices/{id}", [](RequestContext& c) { return nlohmann::json{{"id", c.param("id")}}; });
  r.post("/devices/{id}/ring", [](RequestContext&) { return nlohmann::json::object(); });
  r.post("/echo", [](RequestContext& c) {
    return nlohmann::json{{"name", c.require_string("name")},
                          {"n", c.optional_int("n").value_or(0)}};
  });
  return r;
}

// Gives the Reply's status or that of a thrown HttpError. An exception of another type passes
// through and fails the test.
int status_of(const Router& r, Method m, const std::string& path, const std::string& body = "") {
  RequestContext ctx(m, path, body);
  try {
    return static_cast<int>(r.dispatch(ctx).status);
  } catch (const HttpError& e) {
    return static_cast<int>(e.status());
  }
}

TEST(Router, ParamsArePercentDecoded) {
  auto r = make_router();
  RequestContext ctx(Method::get, "/devices/a%20b", "");
  auto reply = r.dispatch(ctx);
  EXPECT_EQ((*reply.body)["id"], "a b");
}

struct Case {
  Method method;
  const char* path;
  const char* body;
  int status;
};

// googletest finds this by argument-dependent lookup and prints a case with it; otherwise the
// struct would show as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << method_name(c.method) << ' ' << c.path << ' ' << c.body;
}

class RouterStatus : public ::testing::TestWithParam<Case> {};

TEST_P(RouterStatus, Answers) {
  auto c = GetParam();
  auto r = make_router();
  EXPECT_EQ(status_of(r, c.method, c.path, c.body), c.status) << c.path << " " << c.body;
}

// "/devices/" gets 404 because {id} does not accept an empty segment, while a POST to "/devices/x"
// gets 405 because that path fits the GET route.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterStatus,
    ::testing::Values(
        Case{Method::get, "/devices/x", "", 200}, Case{Method::post, "/devices/x", "", 405},
        Case{Method::get, "/devices/", "", 404}, Case{Method::get, "/nowhere", "", 404},
        Case{Method::get, "/devices/%zz", "", 400}, Case{Method::get, "/devices/%00", "", 400},
        Case{Method::post, "/echo", "{\"name\":\"a\"}", 200}, Case{Method::post, "/echo", "{", 400},
        Case{Method::post, "/echo", "[]", 400}, Case{Method::post, "/echo", "{}", 400},
        Case{Method::post, "/echo", "{\"name\":1}", 400},
        Case{Method::post, "/echo", "{\"name\":\"a\",\"n\":\"x\"}", 400}));

TEST(Router, FieldErrorsNameTheField) {
  auto r = make_router();
  RequestContext ctx(Method::post, "/echo", "{\"name\": 3}");
  try {
    r.dispatch(ctx);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_NE(e.detail().find("'name'"), std::string::npos) << e.detail();
  }
}

TEST(Router, DuplicateRouteIsRefused) {
  auto r = make_router();
  EXPECT_THROW(r.get("/devices/{id}", [](RequestContext&) { return nlohmann::json(); }),
               std::logic_error);
}

}  // namespace
}  // namespace halcyra::http
