// The RSA keys of package authors, for the kpack commands that sign with a
// key or name one.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"
#include "ksign/openssl_ptr.h"

namespace kpack {

// `what`, followed by the text of the oldest error OpenSSL queued, if any;
// the queue is emptied.
kio::Error OpensslError(std::string_view what);

// The PEM text of the key's public half (a SubjectPublicKeyInfo): what a
// signed package carries as its signer's key.
std::pair<std::string, kio::Error> PublicPem(EVP_PKEY* key);

// The key sha256 of the key in the PEM file at `path`, a private key or its
// public half, as hex: what `dev unpack` prints for packages signed with it.
std::pair<std::string, kio::Error> KeyId(const std::string& path);

// The RSA private key in the PEM file at `path`.
std::pair<ksign::KeyPtr, kio::Error> LoadPrivateKey(const std::string& path);

// The RSASSA-PSS signature of `message` that ksign::Verify checks: SHA3-512 as
// message hash and MGF1 hash, a salt of `salt` bytes.
std::pair<kio::Bytes, kio::Error> Sign(EVP_PKEY* key, kio::ByteView message, int salt = 64);

}  // namespace kpack
