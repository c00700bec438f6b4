// Signatures made by the openssl command-line tool, independent of this code,
// must verify; anything else must not.
#include "ksign/ksign.h"
#include "ksign/openssl_ptr.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

kio::Bytes bytes_of(const fs::path& path) { return kio::ToBytes(slurp(path)); }

// The keys and the message are made once and shared by the tests of this suite, which only read
// them. The file "sig" is the exception: each cli_sign call overwrites it.
class KsignTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ksign_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Has to be set before the first sh call, which changes into this directory.
    dir_ = tmpl;
    // Two RSA keys (one signs, one is the wrong key), an EC and an Ed25519 key.
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key");
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key");
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
    sh("openssl genpkey -algorithm ED25519 -out ed.key");
    // Writes the public half of each pair under the name that pub() looks for.
    for (const char* name : {"rsa", "other", "ec", "ed"})
      sh(std::string("openssl pkey -in ") + name + ".key -pubout -out " + name + ".pub");
    // The signed message is a 64-byte digest, as a package's is.
    sh("head -c 1000 /dev/urandom > blob && openssl dgst -sha3-512 -binary blob > msg");
    // Despite its ending, msg.h is the SHA3-512 of msg. pkeyutl signs a digest it is given,
    // whereas Verify takes msg and hashes it itself, so both sides end up at the same 64 bytes.
    sh("openssl dgst -sha3-512 -binary msg > msg.h");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A fatal assertion returns from this helper only: the test is marked as failed, but the caller
  // runs on.
  static void sh(const std::string& command) {
    std::string full = "cd '" + dir_.string() + "' && " + command + " 2>/dev/null";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }
  static std::string pub(const std::string& name) { return slurp(dir_ / (name + ".pub")); }
  static kio::Bytes msg() { return bytes_of(dir_ / "msg"); }

  // A signature of the message by the command-line tool with salt length `salt`.
  static kio::Bytes cli_sign(const std::string& salt) {
    // Signs msg.h as a ready digest. The digest and MGF1 options have to match the scheme Verify
    // expects, while the salt length is free because Verify reads it from the signature.
    sh("openssl pkeyutl -sign -inkey rsa.key -in msg.h -out sig -pkeyopt rsa_padding_mode:pss "
       "-pkeyopt digest:sha3-512 -pkeyopt rsa_mgf1_md:sha3-512 -pkeyopt rsa_pss_saltlen:" + salt);
    return bytes_of(dir_ / "sig");
  }

  static fs::path dir_;
};

fs::path KsignTest::dir_;

TEST_F(KsignTest, CommandLineSignaturesVerifyWhateverTheSaltLength) {
  // With a 2048-bit key, "max" is 190 bytes: the 256-byte block less the 64-byte digest and 2
  // fixed bytes.
  for (const char* salt : {"0", "20", "64", "max"}) {
    auto [ok, err] = ksign::Verify(pub("rsa"), cli_sign(salt), msg());
    EXPECT_TRUE(ok) << "salt " << salt;
    EXPECT_FALSE(err) << err.message();
  }
}

TEST_F(KsignTest, MismatchesAreFalseWithoutError) {
  kio::Bytes sig = cli_sign("32");
  kio::Bytes flipped_sig = sig;
  flipped_sig[100] ^= 0x01;
  kio::Bytes flipped_msg = msg();
  flipped_msg[7] ^= 0x80;
  // An RSA signature is as long as the modulus, here 256 bytes, so this one has 255 and long_sig
  // has 257. The added zero leaves the number unchanged, so only a check of the length can refuse
  // it.
  kio::Bytes short_sig(sig.begin() + 1, sig.end());
  kio::Bytes long_sig = sig;
  long_sig.insert(long_sig.begin(), 0);
  // Each case departs from a valid triple in one respect. In the last one Verify hashes msg.h
  // again, so it compares against the digest of a digest.
  struct Case {
    const char* what;
    std::string key;
    kio::Bytes sig, data;
  } cases[] = {
      {"flipped signature bit", pub("rsa"), flipped_sig, msg()},
      {"flipped data bit", pub("rsa"), sig, flipped_msg},
      {"wrong key", pub("other"), sig, msg()},
      {"signature one byte short", pub("rsa"), short_sig, msg()},
      {"signature with a leading zero byte", pub("rsa"), long_sig, msg()},
      {"empty signature", pub("rsa"), {}, msg()},
      {"the digest instead of the message", pub("rsa"), sig, bytes_of(dir_ / "msg.h")},
  };
  // The key is usable in all cases, so the answer has to be a plain false; an error would blame
  // the key.
  for (const auto& c : cases) {
    auto [ok, err] = ksign::Verify(c.key, c.sig, c.data);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(err) << c.what << ": " << err.message();
  }
}

TEST_F(KsignTest, KeysThatAreNotRsa) {
  kio::Bytes sig = cli_sign("32");
  for (const char* name : {"ec", "ed"}) {
    auto [ok, err] = ksign::Verify(pub(name), sig, msg());
    EXPECT_FALSE(ok) << name;
    // The exact text is compared, so rewording this error in Verify means changing it here too.
    EXPECT_EQ(err.message(), "not an RSA public key") << name;
  }
}

TEST_F(KsignTest, PemBlockIsFoundInAnyText) {
  kio::Bytes sig = cli_sign("32");
  std::string key = pub("rsa");
  std::string relabelled = key;
  // Keeps the first word and swaps the rest, giving "BEGIN ANY LABEL" and "END ANY LABEL", so that
  // the two lines of the block still agree.
  for (std::string_view from : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    std::string to = std::string(from.substr(0, from.find(' '))) + " ANY LABEL";
    relabelled.replace(relabelled.find(from), from.size(), to);
  }
  // With two complete blocks the first decides: when the other key comes first, the result is
  // false without an error, since that key is usable but did not sign. A block that has no end
  // line is passed over, and the complete one after it is used.
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"text around the block", "signer: me\n" + key + "trailing words", true},
      {"CRLF line ends", [&] {
         std::string t;
         for (char c : key) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(), true},
      {"another label", relabelled, true},
      {"first of two blocks", key + pub("other"), true},
      {"second of two blocks", pub("other") + key, false},
      {"a block without end line first", "-----BEGIN PUBLIC KEY-----\nAAAA\n" + key, true},
  };
  for (const auto& c : cases) {
    auto [ok, err] = ksign::Verify(c.text, sig, msg());
    EXPECT_EQ(ok, c.valid) << c.what;
    EXPECT_FALSE(err) << c.what << ": " << err.message();
  }
}

TEST_F(KsignTest, KeyTextsWithoutAUsableKeyAreErrors) {
  kio::Bytes sig = cli_sign("32");
  // The first line of the key cut off: the block's body is no longer a key.
  std::string key = pub("rsa");
  // Index of the first base64 character, just after the BEGIN line. The next line joins the text
  // before it to the text after the following newline, which drops one full base64 line, 64
  // characters or 48 bytes, and with it the start of the DER structure.
  std::size_t body = key.find('\n') + 1;
  std::string damaged = key.substr(0, body) + key.substr(key.find('\n', body) + 1);
  // In order: no text, no block, a block cut off before its end line, a well-formed block whose
  // body decodes to three zero bytes, and the damaged key.
  for (const std::string& text : std::vector<std::string>{
           "", "123456789", key.substr(0, key.size() / 2),
           "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", damaged}) {
    auto [ok, err] = ksign::Verify(text, sig, msg());
    EXPECT_FALSE(ok) << text;
    EXPECT_TRUE(err) << text;
    EXPECT_NE(err.message(), "") << text;
  }
}

// Signs in-process with the key, for cases that need many signatures,
// unusual data or unusual keys.
kio::Bytes sign_with(EVP_PKEY* key, kio::ByteView data, int salt) {
  // Verify hashes its data, but EVP_PKEY_sign expects a finished digest, so the same SHA3-512 step
  // is done here first.
  ksign::Sha3 h;
  h.Update(data);
  kio::Bytes digest = h.Finish();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // The padding comes first because the MGF1 and salt options are accepted only once a padding
  // that uses them is set.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha3_512());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha3_512());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt);
  std::size_t len = 0;
  // A null output buffer only asks for the largest size. The second call writes the signature and
  // sets len to its real length, to which the buffer is then cut.
  EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
  kio::Bytes sig(len);
  EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

kio::Bytes sign(const std::string& private_pem, kio::ByteView data, int salt) {
  // The BIO reads straight from private_pem without copying it. The parsed key stands on its own,
  // so the BIO can be freed before signing.
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  ksign::KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return sign_with(key.get(), data, salt);
}

// Both sides hash zero bytes, so an empty view has to work as data and not count as missing input.
TEST_F(KsignTest, EmptyDataIsHashedAndVerified) {
  kio::Bytes sig = sign(slurp(dir_ / "rsa.key"), {}, 16);
  auto [ok, err] = ksign::Verify(pub("rsa"), sig, {});
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
}

TEST_F(KsignTest, ShortSignatureWithTheSameNumberIsRefused) {
  // A signature whose first byte is zero has the same value without that
  // byte; only the full modulus length counts.
  std::string priv = slurp(dir_ / "rsa.key");
  kio::Bytes sig;
  // The random salt makes each signature different, and at least about one in 256 starts with a
  // zero byte. Finding none in 5000 tries is a chance of under one in a hundred million.
  for (int i = 0; i < 5000 && (sig.empty() || sig[0] != 0); ++i) sig = sign(priv, msg(), 32);
  ASSERT_EQ(sig[0], 0);
  // Shows that the full-length form is valid, so the refusal below can only come from the missing
  // byte.
  EXPECT_TRUE(ksign::Verify(pub("rsa"), sig, msg()).first);
  kio::Bytes shorter(sig.begin() + 1, sig.end());
  auto [ok, err] = ksign::Verify(pub("rsa"), shorter, msg());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err);
}

// An RSA key made from its numbers alone, n, e and d: enough to sign with,
// whatever the exponent.
ksign::KeyPtr rsa_key(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
  // The builder refers to the numbers until OSSL_PARAM_BLD_to_param has run, so n, e and d must
  // live at least that long.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  ksign::KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Starts as null so that EVP_PKEY_fromdata allocates the key; the returned KeyPtr then owns it.
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params), 1);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ksign::KeyPtr(key);
}

std::string public_pem(EVP_PKEY* key) {
  ksign::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied into a string before the BIO goes
  // away.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

ksign::BnPtr bn_param(EVP_PKEY* key, const char* name) {
  // A null start makes OpenSSL allocate the number, which the returned BnPtr then owns.
  BIGNUM* value = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
  return ksign::BnPtr(value);
}

ksign::BnPtr bn_word(BN_ULONG word) {
  ksign::BnPtr value(BN_new());
  BN_set_word(value.get(), word);
  return value;
}

TEST_F(KsignTest, WeakKeysNeverVerify) {
  // Keys with other exponents are made from the factors of a sound one: d
  // is the inverse of e modulo lcm(p - 1, q - 1), for the first odd e from
  // `from` on (going up or down) that has one.
  ksign::KeyPtr sound(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  // These are separate copies of the numbers, so they stay usable after the sound key is moved
  // into the table below.
  const auto n = bn_param(sound.get(), OSSL_PKEY_PARAM_RSA_N);
  auto p1 = bn_param(sound.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  auto q1 = bn_param(sound.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_CTX* bn = BN_CTX_new();
  ksign::BnPtr gcd(BN_new()), lambda(BN_new());
  // The lcm is the product divided by the gcd. For p = 7 and q = 11 that is 6 * 10 / 2 = 30.
  BN_gcd(gcd.get(), p1.get(), q1.get(), bn);
  BN_mul(lambda.get(), p1.get(), q1.get(), bn);
  BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), bn);
  // Steps of 2 keep e odd; an even e could never have an inverse, since lambda is even. With
  // lambda = 30, going up from 3, both 3 and 5 share a factor with it, and 7 is taken with d = 13,
  // as 7 * 13 = 91 = 3 * 30 + 1.
  auto with_exponent = [&](ksign::BnPtr e, bool up) {
    for (;;) {
      ksign::BnPtr d(BN_mod_inverse(nullptr, e.get(), lambda.get(), bn));
      if (d) return rsa_key(n.get(), e.get(), d.get());
      up ? BN_add_word(e.get(), 2) : BN_sub_word(e.get(), 2);
    }
  };
  // Gives 2^bits + plus. The calls below start from 2^256 - 1 going down and 2^256 + 1 going up,
  // the odd numbers on either side of the limit.
  auto power_of_two = [](int bits, int plus) {
    ksign::BnPtr value(BN_new());
    BN_set_bit(value.get(), bits);
    plus < 0 ? BN_sub_word(value.get(), static_cast<BN_ULONG>(-plus)) : BN_add_word(value.get(), plus);
    return value;
  };
  const auto one = bn_word(1);

  struct Case {
    const char* what;
    ksign::KeyPtr key;
    bool valid;
  };
  // The entries are built in order and with_exponent uses bn, so the context is freed only after
  // the table is complete.
  Case cases[] = {
      {"2048 bits, e = 65537", std::move(sound), true},
      {"2048 bits, the largest odd e under 2^256", with_exponent(power_of_two(256, -1), false), true},
      {"576 bits", ksign::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{576})), false},
      {"1024 bits", ksign::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})), false},
      // Every message is its own signature: anyone can sign.
      {"e = 1", rsa_key(n.get(), one.get(), one.get()), false},
      {"small odd e", with_exponent(bn_word(3), true), false},
      {"e of 2^256 or more", with_exponent(power_of_two(256, 1), true), false},
      // No signature can be made for it; the key alone is refused.
      {"even e", rsa_key(n.get(), bn_word(65538).get(), one.get()), false},
  };
  BN_CTX_free(bn);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key) << c.what;
    // Salt 0 lets even the 576-bit key sign: its block is 72 bytes, and the digest with the 2
    // fixed bytes takes 66. That key is then refused for its size and not for want of a signature.
    auto [ok, err] = ksign::Verify(public_pem(c.key.get()), sign_with(c.key.get(), msg(), 0), msg());
    EXPECT_EQ(ok, c.valid) << c.what;
    // A refused key has to report an error, unlike a signature that does not match.
    EXPECT_EQ(static_cast<bool>(err), !c.valid) << c.what << ": " << err.message();
  }
}

TEST_F(KsignTest, KeySha256IsTheHashOfTheDerKey) {
  sh("openssl pkey -pubin -in rsa.pub -outform DER | openssl dgst -sha256 -binary > rsa.sha");
  // The text around the block must not change the result, as the hash covers the DER form of the
  // key and not the PEM text.
  auto [digest, err] = ksign::KeySha256("note\n" + pub("rsa") + "more");
  ASSERT_FALSE(err) << err.message();
  // Compared as hex so that a failure prints readable digests.
  EXPECT_EQ(kio::Bprint(digest), kio::Bprint(bytes_of(dir_ / "rsa.sha")));
  EXPECT_TRUE(ksign::KeySha256("no key").second);
}

TEST(Sha3, IncrementalEqualsWhole) {
  // FIPS 202 test value for "abc".
  const std::string abc =
      "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
      "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0";
  ksign::Sha3 h;
  h.Update(kio::AsBytes("abc"));
  EXPECT_EQ(kio::Bprint(h.Finish()), abc);
  // Finish starts over, and the split does not matter.
  h.Update(kio::AsBytes("a"));
  // An empty update in mid-stream must leave the state as it was.
  h.Update({});
  h.Update(kio::AsBytes("bc"));
  EXPECT_EQ(kio::Bprint(h.Finish()), abc);
}

TEST(Sha256, IncrementalEqualsWhole) {
  // FIPS 180-2 test value for "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ksign::Sha256 h;
  h.Update(kio::AsBytes("abc"));
  EXPECT_EQ(kio::Bprint(h.Finish()), abc);
  // Reuses the hasher after Finish: bytes left over from the first round would change this digest.
  h.Update(kio::AsBytes("ab"));
  h.Update(kio::AsBytes("c"));
  EXPECT_EQ(kio::Bprint(h.Finish()), abc);
}

}  // namespace
