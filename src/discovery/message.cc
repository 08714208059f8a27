/*
 * Turns the discovery message into JSON text and back. Encoding builds an object key by key and
 * skips optional fields that hold their zero value. Both decoders parse the text into a JSON value
 * and then share FromJson, which finds a reader for each key in one table. A reader checks the
 * JSON type before it stores, and leaves its target untouched on null or on error, so a missing
 * key and a null one both keep the struct's default.
 */
#include "discovery/message.h"

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/strings.h"

namespace drovelin {
namespace {

using Json = nlohmann::ordered_json;

Error TypeError(const std::string& key, const char* want) {
  return Errorf("json: cannot unmarshal into field %s of type %s", key.c_str(), want);
}

Error ReadString(const Json& v, const std::string& key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "string");
  *out = v.get<std::string>();
  return {};
}

Error ReadBool(const Json& v, const std::string& key, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(key, "bool");
  *out = v.get<bool>();
  return {};
}

Error ReadInt(const Json& v, const std::string& key, int64_t* out) {
  if (v.is_null()) return {};
  // The library also counts unsigned values as integers, so this case must come first. Without the
  // range check, 9223372036854775808 would turn negative in the cast; here it fails. A number with
  // a fraction part, even 1.0, fails the integer test further down.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(key, "int");
    }
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return TypeError(key, "int");
  *out = v.get<int64_t>();
  return {};
}

Error ReadStrings(const Json& v, const std::string& key, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(key, "[]string");
  // The items gather in a local list, so a bad item leaves *out as it was. A null item stays as an
  // empty string: ["a", null] gives "a" and "".
  std::vector<std::string> items;
  for (const auto& item : v) {
    std::string s;
    if (Error err = ReadString(item, key, &s)) return err;
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return {};
}

using FieldReader = std::function<Error(const Json&, const std::string&, MulticastMessage*)>;

// Keys must be lower case here, because FromJson lowers each key before the lookup. The map is
// built on first use and never freed, so it stays usable during program exit.
const std::map<std::string, FieldReader>& Fields() {
  static const auto* fields = new std::map<std::string, FieldReader>{
      {"alias", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->Alias); }},
      {"version", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->Version); }},
      {"devicemodel", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->DeviceModel); }},
      {"devicetype", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->DeviceType); }},
      {"fingerprint", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->Fingerprint); }},
      {"port", [](auto& v, auto& k, auto* m) { return ReadInt(v, k, &m->Port); }},
      {"protocol", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->Protocol); }},
      {"download", [](auto& v, auto& k, auto* m) { return ReadBool(v, k, &m->Download); }},
      {"announce", [](auto& v, auto& k, auto* m) { return ReadBool(v, k, &m->Announce); }},
      {"type", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->Type); }},
      {"localcode", [](auto& v, auto& k, auto* m) { return ReadString(v, k, &m->LocalCode); }},
      {"addresses", [](auto& v, auto& k, auto* m) { return ReadStrings(v, k, &m->Addresses); }},
      {"totalfiles", [](auto& v, auto& k, auto* m) { return ReadInt(v, k, &m->TotalFiles); }},
      {"totalsize", [](auto& v, auto& k, auto* m) { return ReadInt(v, k, &m->TotalSize); }},
  };
  return *fields;
}

Result<MulticastMessage> FromJson(const Json& doc) {
  MulticastMessage msg;
  if (doc.is_null()) return msg;
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into message", doc.type_name());
  const auto& fields = Fields();
  // Keys are handled in document order, so among spellings that differ only in case the later one
  // wins: {"Port":1,"port":2} gives 2. The first failing field ends the decoding, and the error
  // names the key as the body spelled it.
  for (const auto& [key, value] : doc.items()) {
    auto it = fields.find(ToLower(key));
    if (it == fields.end()) continue;
    if (Error err = it->second(value, key, &msg)) return err;
  }
  return msg;
}

}  // namespace

// The alias and fingerprint keys are written even when empty. The others can be left out because
// decoding restores the same zero value: a Port of 0 is not written and reads back as 0.
std::string EncodeMulticastMessage(const MulticastMessage& m) {
  Json j = Json::object();
  j["alias"] = m.Alias;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (!m.DeviceModel.empty()) j["deviceModel"] = m.DeviceModel;
  if (!m.DeviceType.empty()) j["deviceType"] = m.DeviceType;
  j["fingerprint"] = m.Fingerprint;
  if (m.Port != 0) j["port"] = m.Port;
  if (!m.Protocol.empty()) j["protocol"] = m.Protocol;
  if (m.Download) j["download"] = true;
  if (m.Announce) j["announce"] = true;
  if (!m.Type.empty()) j["type"] = m.Type;
  if (!m.LocalCode.empty()) j["localCode"] = m.LocalCode;
  if (!m.Addresses.empty()) j["addresses"] = m.Addresses;
  if (m.TotalFiles != 0) j["totalFiles"] = m.TotalFiles;
  if (m.TotalSize != 0) j["totalSize"] = m.TotalSize;
  // Texts from the owner may hold broken UTF-8; replace it rather than fail.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<MulticastMessage> DecodeMulticastMessage(std::string_view body) {
  // With exceptions off, a parse failure comes back as a discarded value. Text after the first
  // value is a failure too, so "{} x" is refused here but accepted by the stream variant.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Errorf("invalid JSON");
  return FromJson(doc);
}

Result<MulticastMessage> DecodeMulticastMessageStream(std::string_view body) {
  std::istringstream in{std::string(body)};
  // The stream operator stops after one complete value and reports bad or empty input by throwing,
  // which is why only this decoder needs a try block.
  Json doc;
  try {
    in >> doc;
  } catch (const Json::exception&) {
    return Errorf("invalid JSON");
  }
  return FromJson(doc);
}

}  // namespace drovelin
