// The settings decoder: a posted body as POST /settings reads it, and a stored file as
// ReadSettings reads it. Nothing may crash, recurse deeply or leak; an accepted record must
// write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "store/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto [posted, err] = base::ReadFirstJsonValue(text);
  if (!err && posted.is_object()) {
    store::Settings s;
    if (!store::FromJson(base::Json(posted), s) && !store::CheckValues(s)) {
      const std::string written = base::WriteJson(store::ToJson(s));
      store::Settings again;
      if (store::FromJson(base::ParseJson(written), again)) std::abort();
      if (base::WriteJson(store::ToJson(again)) != written) std::abort();
    }
    static_cast<void>(base::WriteJson(posted));
  }

  base::Json stored = base::ParseJson(text);
  if (!stored.is_discarded()) {
    store::Settings s;
    static_cast<void>(store::FromJson(stored, s));
  }
  return 0;
}
