/*
 * Checks the text that passes between the page and the GTK window. Messages from the page are
 * decoded into a kind, an id, a method and arguments; answers and events go back as script
 * snippets with JSON values in them; a dropped URI list becomes local paths. The functions work on
 * text alone, so these tests open no window.
 */
#include "shell/gtk/bridge.h"

#include <gtest/gtest.h>

#include "shell/gtk/file_drop.h"

namespace drovelin {
namespace {

using nlohmann::json;

TEST(BridgeMessageTest, DecodesEachKind) {
  auto ready = ParseBridgeMessage(R"({"kind":"ready"})");
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->kind, BridgeMessage::Kind::kReady);

  auto call = ParseBridgeMessage(R"({"kind":"call","id":7,"method":"StartSend","args":[["/a"]]})");
  ASSERT_TRUE(call.ok()) << call.error().message();
  EXPECT_EQ(call->kind, BridgeMessage::Kind::kCall);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->method, "StartSend");
  EXPECT_EQ(call->args, json::parse(R"([["/a"]])"));

  auto settled = ParseBridgeMessage(R"({"kind":"settled","id":3})");
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->kind, BridgeMessage::Kind::kSettled);
  EXPECT_EQ(settled->id, 3);

  auto no_args = ParseBridgeMessage(R"({"kind":"call","id":1,"method":"Cancel"})");
  ASSERT_TRUE(no_args.ok());
  // A call without args gets an empty list, so a handler need not tell the two apart.
  EXPECT_EQ(no_args->args, json::array());
}

TEST(BridgeMessageTest, RefusesMalformedMessages) {
  // An id must be a whole number, hence the refusal of 1.5. The unknown kind is given a valid id,
  // so only its kind can be at fault.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "bridge message is not a JSON object"},
      {"[1]", "bridge message is not a JSON object"},
      {R"({"id":1})", "bridge message without kind"},
      {R"({"kind":"call","method":"X"})", "bridge message without id"},
      {R"({"kind":"call","id":1.5,"method":"X"})", "bridge message without id"},
      {R"({"kind":"call","id":1})", "bridge call without method"},
      {R"({"kind":"call","id":1,"method":2})", "bridge call without method"},
      {R"({"kind":"call","id":1,"method":"X","args":{}})", "bridge call arguments are not a list"},
      {R"({"kind":"boom","id":1})", "unknown bridge message kind \"boom\""},
  };
  for (const auto& c : cases) {
    auto msg = ParseBridgeMessage(c.text);
    ASSERT_FALSE(msg.ok()) << c.text;
    EXPECT_EQ(msg.error().message(), c.error) << c.text;
  }
}

TEST(BridgeScriptTest, SnippetsCarryValuesAsEscapedJson) {
  // The flag after the id tells the page which way the call ended: true brings the result, false
  // the error message.
  EXPECT_EQ(SettleScript(4, json::parse(R"({"a":[1,null]})")),
            R"(window.__drovelinSettle(4,true,{"a":[1,null]});)");
  EXPECT_EQ(SettleScript(5, Errorf("device not found: \"x\"")),
            R"(window.__drovelinSettle(5,false,"device not found: \"x\"");)");
  EXPECT_EQ(EventScript("log", json{{"message", "</script>\u2028中"}}),
            R"(window.__drovelinEmit("log",{"message":"</script>\u2028\u4e2d"});)");
  // A file name with bytes that are not UTF-8 still yields valid script.
  EXPECT_EQ(JsValue(std::string("a\xff")), "\"a\\ufffd\"");
}

TEST(FileDropTest, UriListBecomesLocalPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a.txt\r\nfile:///tmp/dir%20with%20space\r\n",
       {"/tmp/a.txt", "/tmp/dir with space"}},
      {"# comment\nfile:///x\n\nfile:///x\n", {"/x"}},
      {"file://localhost/y\n", {"/y"}},
      {"http://example.invalid/a\nfile://otherhost.invalid/z\nnot a uri\n", {}},
      {"file:///%E4%B8%AD.txt", {"/\xe4\xb8\xad.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UriListToPaths(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace drovelin
