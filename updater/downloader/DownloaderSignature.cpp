/*
 * Decides whether a downloaded PE installer carries the expected signer's name and a valid
 * Authenticode signature. ParsePe finds the certificate table in the file's bytes, ReadSignature
 * decodes the PKCS#7 blob there, and the two public checks build on that. DownloaderCheckSigner
 * compares only the certificate's common name, which proves nothing by itself.
 * DownloaderVerifyTrust ties the file to the signed digest, and the digest to a certificate that
 * chains to the trust store. Helpers return false, null or an empty name on malformed input, and
 * each of these makes the check fail.
 */
#include "DownloaderSignature.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "DownloaderSettings.h"
#include "XpTextConv.h"

namespace {

// An installer is a few hundred MiB at most; a larger file is not read into memory.
constexpr std::uint64_t kLargestInstaller = 0x7FFFFFFF;
constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificateTypePkcs = 0x0002;
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

// The free function is a template argument, so the smart pointers need no stored function pointer
// and cannot be paired with the wrong one at run time.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;

// pop_free releases the elements as well as the stack, since the decoded ASN1_TYPE values belong
// to it.
void FreeTypeStack(STACK_OF(ASN1_TYPE) * stack) { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }
using TypeStackPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeTypeStack>>;
void FreeX509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }  // the certificates belong to the PKCS#7
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;

// Does no bounds check: the caller must ensure that at + 4 is within the data. The top byte is
// widened to unsigned before its shift, because shifting it into the sign bit of an int would be
// wrong. Bytes 80 00 00 00 read as 128.
std::uint32_t Le32(const std::vector<unsigned char>& d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}
std::uint16_t Le16(const std::vector<unsigned char>& d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

// Where the PE's header fields and its embedded signature lie.
struct PeLayout {
  std::size_t checksumOffset = 0;
  std::size_t certificateEntryOffset = 0;
  std::size_t signatureOffset = 0;
  std::size_t signatureSize = 0;
};

bool ReadFile(const std::u16string& path, std::vector<unsigned char>& data) {
  // Opening at the end makes tellg return the file size. An empty file is refused.
  std::ifstream file(XpUtf16ToUtf8(path.c_str()), std::ios::binary | std::ios::ate);
  if (!file) return false;
  const std::streamoff size = file.tellg();
  if (size <= 0 || static_cast<std::uint64_t>(size) > kLargestInstaller) return false;
  data.resize(static_cast<std::size_t>(size));
  file.seekg(0);
  return static_cast<bool>(file.read(reinterpret_cast<char*>(data.data()), size));
}

bool ParsePe(const std::vector<unsigned char>& d, PeLayout& layout) {
  if (d.size() < 64 || d[0] != 'M' || d[1] != 'Z') return false;
  // The sums are done in 64 bits, so a huge 32-bit header offset cannot wrap round and pass the
  // bounds tests.
  const std::uint64_t pe = Le32(d, 0x3C);
  // Signature, file header and the optional header's magic.
  if (pe + 24 + 2 > d.size() || std::memcmp(d.data() + pe, "PE\0\0", 4) != 0) return false;
  const std::uint64_t optional = pe + 24;
  const std::uint16_t magic = Le16(d, optional);
  std::uint64_t directories = 0;
  std::uint64_t countField = 0;
  // The two magics are PE32 and PE32+, whose directories start at different offsets. For PE32 with
  // its header at 128, the optional header is at 152, the directory count at 244, the directories
  // at 248 and the certificate entry at 280.
  if (magic == 0x10B) {
    countField = optional + 92;
    directories = optional + 96;
  } else if (magic == 0x20B) {
    countField = optional + 108;
    directories = optional + 112;
  } else {
    return false;
  }
  // The certificate table is directory index 4, so at least five directories must exist.
  if (countField + 4 > d.size() || Le32(d, countField) < 5) return false;
  const std::uint64_t entry = directories + 4 * 8;  // the certificate table
  if (entry + 8 > d.size()) return false;
  layout.checksumOffset = optional + 64;
  layout.certificateEntryOffset = entry;
  // Unlike the other directories, this one holds a file offset and not a virtual address, so it
  // indexes the data directly.
  layout.signatureOffset = Le32(d, entry);
  layout.signatureSize = Le32(d, entry + 4);
  // The table is the last thing in the file and follows the headers.
  return layout.signatureSize >= 8 && layout.signatureOffset >= entry + 8 &&
         layout.signatureOffset + static_cast<std::uint64_t>(layout.signatureSize) == d.size();
}

// The PKCS#7 blob of the first certificate entry.
Pkcs7Ptr ReadSignature(const std::vector<unsigned char>& d, const PeLayout& layout) {
  const std::size_t at = layout.signatureOffset;
  // The length includes the entry's own 8-byte header: a length of 1008 leaves 1000 bytes of DER.
  // It may be smaller than the table, which leaves room for padding.
  const std::uint32_t length = Le32(d, at);
  if (length < 8 || length > layout.signatureSize || Le16(d, at + 4) != kCertificateRevision2 ||
      Le16(d, at + 6) != kCertificateTypePkcs)
    return nullptr;
  const unsigned char* der = d.data() + at + 8;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents) return nullptr;
  return p7;
}

// Exactly one signer is accepted, so the name check and the trust check cannot look at different
// ones. The returned certificate is owned by the PKCS#7 object, which must outlive it.
X509* SignerCertificate(PKCS7* p7, SignerStackPtr& holder) {
  holder.reset(PKCS7_get0_signers(p7, nullptr, 0));
  if (!holder || sk_X509_num(holder.get()) != 1) return nullptr;
  return sk_X509_value(holder.get(), 0);
}

std::u16string CommonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  // A NUL inside the name could make it look shorter when handled as a C string, so such a name
  // counts as empty and matches nothing.
  if (text.find('\0') != std::string::npos) return {};
  return XpStringFromUtf8StdString(text).ToStd();
}

// The signed content (SpcIndirectDataContent): its value bytes, the digest algorithm and the
// image digest it names.
bool ReadIndirectData(PKCS7* p7, std::vector<unsigned char>& content, const EVP_MD*& md,
                      std::vector<unsigned char>& digest) {
  PKCS7* inner = p7->d.sign->contents;
  char oid[64] = {};
  // The final argument 1 asks for the dotted number instead of a name, which is the form of the
  // constant.
  if (OBJ_obj2txt(oid, sizeof(oid), inner->type, 1) <= 0 || std::strcmp(oid, kSpcIndirectDataOid) != 0) return false;
  ASN1_TYPE* other = inner->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return false;
  const unsigned char* der = other->value.sequence->data;
  const long derLength = other->value.sequence->length;

  // The message digest covers the sequence's contents, without its own tag and length.
  const unsigned char* body = der;
  long bodyLength = 0;
  int tag = 0, xclass = 0;
  // ASN1_get_object moves body past the tag and length, and sets bit 0x80 on error. For a sequence
  // starting 30 0A, body ends up at der + 2 with a length of 10.
  if (ASN1_get_object(&body, &bodyLength, &tag, &xclass, derLength) & 0x80) return false;
  if (tag != V_ASN1_SEQUENCE || body + bodyLength > der + derLength) return false;
  content.assign(body, body + bodyLength);

  const unsigned char* cursor = der;
  TypeStackPtr fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, derLength));
  if (!fields || sk_ASN1_TYPE_num(fields.get()) < 2) return false;
  // Element 1 is the DigestInfo, itself a sequence of an algorithm and an octet string with the
  // digest. The types are checked before the union members are read.
  ASN1_TYPE* digestInfo = sk_ASN1_TYPE_value(fields.get(), 1);
  if (digestInfo->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* infoDer = digestInfo->value.sequence->data;
  TypeStackPtr info(d2i_ASN1_SEQUENCE_ANY(nullptr, &infoDer, digestInfo->value.sequence->length));
  if (!info || sk_ASN1_TYPE_num(info.get()) != 2) return false;
  ASN1_TYPE* algorithm = sk_ASN1_TYPE_value(info.get(), 0);
  ASN1_TYPE* value = sk_ASN1_TYPE_value(info.get(), 1);
  if (algorithm->type != V_ASN1_SEQUENCE || value->type != V_ASN1_OCTET_STRING) return false;
  const unsigned char* algorithmDer = algorithm->value.sequence->data;
  AlgorPtr algor(d2i_X509_ALGOR(nullptr, &algorithmDer, algorithm->value.sequence->length));
  if (!algor) return false;
  // The digest object belongs to OpenSSL and is not freed here. An algorithm it does not know
  // gives null, which fails the check.
  md = EVP_get_digestbyobj(algor->algorithm);
  if (!md) return false;
  digest.assign(value->value.octet_string->data, value->value.octet_string->data + value->value.octet_string->length);
  return true;
}

// The Authenticode image hash: the whole file up to the signature, without the checksum and the
// certificate table entry.
bool ImageHash(const std::vector<unsigned char>& d, const PeLayout& layout, const EVP_MD* md,
               std::vector<unsigned char>& out) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  const unsigned char* base = d.data();
  // Three ranges skip the 4-byte checksum and the 8-byte table entry, which change when a file is
  // signed. With the checksum at 216 and the entry at 280, these are bytes 0 to 215, 220 to 279,
  // and 288 up to the signature. ParsePe guarantees that the lengths are not negative.
  bool ok = EVP_DigestUpdate(ctx.get(), base, layout.checksumOffset) == 1;
  ok = ok && EVP_DigestUpdate(ctx.get(), base + layout.checksumOffset + 4,
                              layout.certificateEntryOffset - layout.checksumOffset - 4) == 1;
  ok = ok && EVP_DigestUpdate(ctx.get(), base + layout.certificateEntryOffset + 8,
                              layout.signatureOffset - layout.certificateEntryOffset - 8) == 1;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), hash, &length) == 1;
  if (ok) out.assign(hash, hash + length);
  return ok;
}

bool HasCodeSigningUse(X509* certificate) {
  // OpenSSL returns UINT32_MAX when the certificate has no extended key usage extension, which is
  // accepted as unrestricted.
  const std::uint32_t usage = X509_get_extended_key_usage(certificate);
  return usage == UINT32_MAX || (usage & XKU_CODE_SIGN);
}

}  // namespace

bool DownloaderCheckSigner(const std::u16string& path, const std::u16string& expectedName) {
  std::vector<unsigned char> data;
  PeLayout layout;
  if (!ReadFile(path, data) || !ParsePe(data, layout)) return false;
  Pkcs7Ptr p7 = ReadSignature(data, layout);
  if (!p7) return false;
  SignerStackPtr signers(nullptr);
  X509* signer = SignerCertificate(p7.get(), signers);
  // The whole name must match: a longer name that only begins alike is another signer.
  return signer && !expectedName.empty() && CommonName(signer) == expectedName;
}

bool DownloaderCheckSigner(const std::u16string& path) {
  return DownloaderCheckSigner(path, XpStringFromUtf8StdString(QLN_UPDATE_SIGNER_NAME).ToStd());
}

bool DownloaderVerifyTrust(const std::u16string& path) {
  std::vector<unsigned char> data;
  PeLayout layout;
  if (!ReadFile(path, data) || !ParsePe(data, layout)) return false;
  Pkcs7Ptr p7 = ReadSignature(data, layout);
  if (!p7) return false;

  std::vector<unsigned char> content, signedDigest, actualDigest;
  const EVP_MD* md = nullptr;
  if (!ReadIndirectData(p7.get(), content, md, signedDigest)) return false;
  // This comparison binds the file to the signed content. PKCS7_verify below sees only that
  // content, so without this step a changed image would go unnoticed.
  if (!ImageHash(data, layout, md, actualDigest) || actualDigest != signedDigest) return false;

  SignerStackPtr signers(nullptr);
  X509* signer = SignerCertificate(p7.get(), signers);
  if (!signer || !HasCodeSigningUse(signer)) return false;

  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) return false;
  // Code-signing certificates carry no S/MIME use; the use is checked above.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // The BIO reads content in place without copying it, so the vector must stay unchanged until
  // verification ends.
  BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!in) return false;
  // The content is passed in explicitly as the bytes to digest, and PKCS7_BINARY keeps them from
  // being treated as text. Only 1 means success.
  return PKCS7_verify(p7.get(), nullptr, store.get(), in.get(), nullptr, PKCS7_BINARY) == 1;
}

bool DownloaderVerifyInstaller(const std::u16string& path) {
  return DownloaderCheckSigner(path) && DownloaderVerifyTrust(path);
}
