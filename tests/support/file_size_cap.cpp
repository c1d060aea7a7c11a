/*
 * Applies the file-size cap for the object's lifetime, saving the previous limit and SIGXFSZ
 * handler so the destructor can restore them.
 */
#include "support/file_size_cap.h"

namespace norvalis::testing {

FileSizeCap::FileSizeCap(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &mSaved) != 0) return;
  mHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit cap = mSaved;
  cap.rlim_cur = bytes;
  mSet = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
}

FileSizeCap::~FileSizeCap() {
  if (mSet) ::setrlimit(RLIMIT_FSIZE, &mSaved);
  ::signal(SIGXFSZ, mHandler);
}

}  // namespace norvalis::testing
