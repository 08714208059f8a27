/*
 * Copies connection and progress values into JSON objects. ConnectionStatusJson names its keys as
 * the struct fields, while PeerConnectedJson uses lower camel case, calls FinalMode "type" and
 * Address "addr", and adds verificationCode, which the first form leaves out.
 */
#include "app/flow_events.h"

namespace drovelin {

nlohmann::json ConnectionStatusJson(const ConnectionStatus& s) {
  // The braces become an object because each element is a pair starting with a string; one element
  // of another shape would turn the whole value into an array.
  return {
      {"Phase", s.Phase},         {"Address", s.Address},       {"Index", s.Index},
      {"Total", s.Total},         {"Success", s.Success},       {"Error", s.Error},
      {"FinalMode", s.FinalMode}, {"LocalIP", s.LocalIP},       {"LocalHost", s.LocalHost},
      {"RemoteIP", s.RemoteIP},   {"RemoteHost", s.RemoteHost}, {"PeerDeviceID", s.PeerDeviceID},
      {"CodeProof", s.CodeProof}};
}

nlohmann::json PeerConnectedJson(const ConnectionStatus& s) {
  return {{"type", s.FinalMode},
          {"addr", s.Address},
          {"localIP", s.LocalIP},
          {"localHost", s.LocalHost},
          {"remoteIP", s.RemoteIP},
          {"remoteHost", s.RemoteHost},
          {"verificationCode", s.VerificationCode},
          {"peerDeviceID", s.PeerDeviceID},
          {"codeProof", s.CodeProof}};
}

nlohmann::json ProgressJson(const std::string& path, int64_t file_done, int64_t file_size,
                            int64_t session_done, int64_t session_total, int index, int total) {
  return {{"currentFile", path},        {"currentBytes", file_done},  {"currentTotal", file_size},
          {"totalBytes", session_done}, {"totalSize", session_total}, {"filesCompleted", index},
          {"totalFiles", total}};
}

}  // namespace drovelin
