// The RSA keys of package authors, for the kpack commands that sign with a
// key or name one.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"

namespace kpack {

// `what`, followed by the text of the oldest error OpenSSL queued, if any;
// the queue is emptied.
kio::Error OpensslError(std::string_view what);

// The PEM text of the key's public half (a SubjectPublicKeyInfo): what a
// signed package carries as its signer's key.
std::pair<std::string, kio::Error> PublicPem(EVP_PKEY* key);

}  // namespace kpack
