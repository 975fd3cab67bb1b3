// available() of the library linked with libcurl: the library is there whenever this runs.
#include "pkgpeek/remote.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {

Result<void> available() {
  return {};
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
