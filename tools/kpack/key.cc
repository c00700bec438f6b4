// kpack key OUT.pem: a new RSA private key for signing packages and
// catalogues, written where nothing is yet and readable by its owner alone;
// prints its key sha256, the name clients know it by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>

#include "kpack/command.h"
#include "kpack/keys.h"
#include "ksign/openssl_ptr.h"

namespace {

// Big enough to stand for years to come; clients take 2048 bits or more.
constexpr unsigned kBits = 3072;

std::pair<std::string, kio::Error> new_key_pem() {
  ksign::KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kBits)));
  if (!key) return {"", kpack::OpensslError("cannot make a key")};
  ksign::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {"", kpack::OpensslError("cannot write the key")};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return {std::string(data, static_cast<std::size_t>(len)), kio::Error()};
}

// Writes the key to a file that did not exist, with mode 0600 whatever the
// umask, and on disk before the command says it is made. A file that could
// not be written whole is removed: a half key signs nothing.
kio::Error write_key(const std::string& path, const std::string& pem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int saved = errno;
    if (saved == EEXIST) return kio::Error(path + " : already there; a key is never written over");
    return kio::Error(path + " : " + kio::Errno(saved).message());
  }
  kio::File file(fd);
  kio::Error err;
  if (::fchmod(fd, 0600) != 0) err = kio::Errno(errno);
  if (!err) err = kio::Write(file, kio::AsBytes(pem)).second;
  if (!err && ::fsync(fd) != 0) err = kio::Errno(errno);
  if (kio::Error close_err = file.Close(); !err) err = close_err;
  if (err) {
    ::unlink(path.c_str());
    return kio::Error(path + " : " + err.message());
  }
  kio::SyncFolderOf(path);
  return kio::Error();
}

int RunKey(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: kpack key OUT.pem\n", stderr);
    return 2;
  }
  auto fail = [](const kio::Error& err) {
    std::fprintf(stderr, "kpack key: %s\n", err.message().c_str());
    return 1;
  };
  auto [pem, err] = new_key_pem();
  if (!err) err = write_key(args[0], pem);
  if (err) return fail(err);
  // Named as `kpack keyid` names it, from the file as written.
  auto [id, id_err] = kpack::KeyId(args[0]);
  if (id_err) return fail(id_err);
  std::printf("%s\n", id.c_str());
  return 0;
}

[[maybe_unused]] const bool kKey = kpack::Register(
    {"key", "OUT.pem  a new RSA private key of 3072 bits in OUT.pem (mode 0600; never written over);\n"
            "      prints its key sha256, as keyid does",
     RunKey});

}  // namespace
