/*
 * Judges an open descriptor by its own fstat data, so a later rename cannot change the answer, and
 * returns at the first broken rule or once the use asks no more.
 */
#include "kio/ours.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kio {

Error Ours(int fd, Use use) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (st.st_uid != ::geteuid()) return Error("not this user's");
  if (use == Use::kRead) return Error();
  if (st.st_nlink != 1) return Error("has other names");
  if (use == Use::kWrite) return Error();
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error("writable by others");
  return Error();
}

}  // namespace kio
