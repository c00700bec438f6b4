#include "kpack/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ksign/openssl_ptr.h"

namespace kpack {

kio::Error OpensslError(std::string_view what) {
  char text[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return kio::Error(std::string(what) + (text[0] ? std::string(" : ") + text : ""));
}

std::pair<std::string, kio::Error> PublicPem(EVP_PKEY* key) {
  ksign::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {"", OpensslError("cannot write the public key")};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return {std::string(data, static_cast<std::size_t>(len)), kio::Error()};
}

}  // namespace kpack
