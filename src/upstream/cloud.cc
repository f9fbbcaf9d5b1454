#include "upstream/cloud.h"

namespace upstream {
namespace {

std::string ReplaceAll(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

bool InCloud(std::string_view address) { return address.find(kCloudDomain) != std::string::npos; }

std::string ProductionConsole(const std::string& host) {
  return ReplaceAll(host, std::string(kProductionLabel) + ".", std::string(kConsoleLabel) + ".");
}

std::string FirstAidConsole(const std::string& facloud) {
  return ReplaceAll(facloud, kFirstAidLabel, kConsoleLabel);
}

}  // namespace upstream
