/*
 * Protects stored passwords with AES-256-GCM under a 32-byte key kept in keys/password.key below
 * the state root. GetKey reads that key, creating it when asked, and caches it per path for the
 * life of the process; CreateKey installs a new key atomically and ReadKey accepts only an
 * owner-only regular file of the exact size. encrypt turns clear text into "v1:" plus base64 of
 * nonce, ciphertext and tag, and decrypt reverses that while verifying tag and associated data.
 * IsProtectedText checks only the shape, while Diagnose tries a real decryption to explain a
 * failure. Key copies and clear text are wiped with OPENSSL_cleanse after use.
 */
#include "host/Password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"

namespace {

constexpr std::string_view kPrefix = "v1:";
// Binds the ciphertext to this format, so text of another format version
// never decrypts by accident.
constexpr std::string_view kAssociatedData = "TWPassword/v1";
// Raw layout is nonce, ciphertext as long as the clear text, then tag: an 8-byte password gives 36
// raw bytes, 48 base64 characters and 51 with the prefix.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::vector<unsigned char>;

// Cached keys are indexed by full key path, so a different KAX_ROOT gets its own entry.
struct KeyCache {
    std::mutex mutex;
    std::map<std::string, Key> byPath;
};

KeyCache& Keys() {
    // Heap-allocated and never freed, so it outlives static destructors.
    static KeyCache* cache = new KeyCache();
    return *cache;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3-byte group becomes four characters, with '=' for each missing byte; e.g. 2 bytes give
// three characters and one '='. The reserve is the exact output length.
std::string Base64Encode(const unsigned char* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        uint32_t chunk = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < size) chunk |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// Strict: only the standard alphabet, padded to a multiple of four.
bool Base64Decode(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t chunk = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            uint32_t sextet = 0;
            if (c == '=') {
                // Padding only at the very end, at most two.
                if (i + 4 != text.size() || j < 2) return false;
                ++padding;
            } else {
                if (padding) return false;
                const char* at = std::strchr(kAlphabet, c);
                // strchr matches the string's terminator when c is '\0', so that case is rejected
                // explicitly.
                if (!at || c == '\0') return false;
                sextet = static_cast<uint32_t>(at - kAlphabet);
            }
            chunk = (chunk << 6) | sextet;
        }
        // Padding sextets count as zero, so 0, 1 or 2 '=' yield 3, 2 or 1 bytes from the group.
        out.push_back(static_cast<unsigned char>(chunk >> 16));
        if (padding < 2) out.push_back(static_cast<unsigned char>(chunk >> 8));
        if (padding < 1) out.push_back(static_cast<unsigned char>(chunk));
    }
    return true;
}

CZuError ReadKey(const std::string& path, Key& key) {
    // O_NOFOLLOW refuses a symlinked key file, and the checks below run on the opened descriptor,
    // so they test the same file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot open key file [%s]", path.c_str());
    struct stat st;
    // Any group or other permission bit, a non-regular file, or a size other than 32 bytes is
    // refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        static_cast<size_t>(st.st_size) != kKeySize) {
        ::close(fd);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "key file [%s] must be a regular file of %zu bytes readable by its "
                                       "owner only",
                                       path.c_str(), kKeySize);
    }
    key.assign(kKeySize, 0);
    ssize_t n = ::read(fd, key.data(), kKeySize);
    ::close(fd);
    // One read must return the whole key; a short read is reported as EIO.
    if (n != static_cast<ssize_t>(kKeySize))
        return FXErrorUtil::ErrorErrNo(FXLOC, n < 0 ? errno : EIO, "cannot read key file [%s]", path.c_str());
    return CZuError::Success();
}

// Writes a fresh key under a temporary name and links it into place, so that
// of two processes creating the key at once exactly one wins and both use it.
CZuError CreateKey(const std::string& dir, const std::string& path) {
    unsigned char key[kKeySize];
    if (RAND_bytes(key, sizeof key) != 1)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "no random bytes for a new key");
    std::string temp = FXPath::Join(dir, ".password.key.XXXXXX");
    int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        OPENSSL_cleanse(key, sizeof key);
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create a key file in [%s]", dir.c_str());
    }
    // fsync before linking means the installed name never points at an unwritten key; errno is
    // saved before close can change it.
    bool written = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
    int writeErrno = errno;
    ::close(fd);
    OPENSSL_cleanse(key, sizeof key);
    CZuError err;
    if (!written)
        err = FXErrorUtil::ErrorErrNo(FXLOC, writeErrno, "cannot write key file [%s]", temp.c_str());
    else if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot install key file [%s]", path.c_str());
    ::unlink(temp.c_str());
    if (!err) {
        // Syncs the directory so the new link is durable; failures here are ignored.
        int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return err;
}

// The key of the current state root; created when `create` and missing.
CZuError GetKey(bool create, Key& key) {
    std::string root;
    CZuError err = TWPI_PlatformBase::GetExistingStateRoot(root);
    if (err) return err.Push(FXLOC);
    std::string dir = FXPath::Join(root, "keys");
    std::string path = FXPath::Join(dir, "password.key");
    KeyCache& cache = Keys();
    // The lock is held through creation, so two threads of this process never both create a key.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto cached = cache.byPath.find(path);
    if (cached != cache.byPath.end()) {
        key = cached->second;
        return CZuError::Success();
    }
    if (!FXFile::Exists(path)) {
        // Without create a missing key is NotFound; decrypt and Diagnose never create one, and the
        // directory is made owner-only when encrypt does.
        if (!create) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no key file [%s]", path.c_str());
        err = CZuDirectory::Create(dir, 0700);
        if (!err) err = CreateKey(dir, path);
        if (err) return err.Push(FXLOC);
    }
    err = ReadKey(path, key);
    if (err) return err.Push(FXLOC);
    // Only a key that read successfully is cached.
    cache.byPath[path] = key;
    return CZuError::Success();
}

// Frees the context on every return path; ctx may be null, which the callers check before use.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

// Checks shape, then key, then decryption, so each failure gets its own message.
CZuError TWPassword::Diagnose(const std::string& text) {
    if (!IsProtectedText(text))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "the stored password is not in protected form");
    Key key;
    if (CZuError err = GetKey(false, key)) return err.Push(FXLOC, "the state root's password key cannot be used");
    std::string clear;
    if (!decrypt(text, clear))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "the stored password does not open with this state root's key (it was "
                                       "stored under another root's key, or altered); register the password again");
    OPENSSL_cleanse(clear.data(), clear.size());
    return CZuError::Success();
}

// Requires the prefix, valid base64 and at least 28 raw bytes; an encrypted empty password,
// exactly 28 bytes, still qualifies.
bool TWPassword::IsProtectedText(const std::string& text) {
    std::vector<unsigned char> raw;
    return text.compare(0, kPrefix.size(), kPrefix) == 0 &&
           Base64Decode(std::string_view(text).substr(kPrefix.size()), raw) && raw.size() >= kNonceSize + kTagSize;
}

// Uses GetKey(true), so the first encryption under a state root creates its key; a fresh random
// nonce per call makes equal passwords encrypt differently.
bool TWPassword::encrypt(const std::string& clear, std::string& text) {
    Key key;
    CZuError err = GetKey(true, key);
    if (err) {
        ZULOG_ERROR("Cannot protect a password: %s", err.AsString().c_str());
        return false;
    }
    std::vector<unsigned char> raw(kNonceSize + clear.size() + kTagSize);
    unsigned char* nonce = raw.data();
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + clear.size();
    CipherContext c;
    int outLength = 0;
    int finalLength = 0;
    // The chain short-circuits at the first failed step; associated data goes in with a null
    // output buffer, and the tag is written right after the ciphertext in raw.
    bool ok =
        c.ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &outLength, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, cipher, &outLength, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, cipher + outLength, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    // The key copy is wiped whether or not encryption worked.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        ZULOG_ERROR("Cannot protect a password: encryption failed");
        return false;
    }
    text = std::string(kPrefix) + Base64Encode(raw.data(), raw.size());
    return true;
}

bool TWPassword::decrypt(const std::string& text, std::string& clear) {
    std::vector<unsigned char> raw;
    if (text.compare(0, kPrefix.size(), kPrefix) != 0 ||
        !Base64Decode(std::string_view(text).substr(kPrefix.size()), raw) || raw.size() < kNonceSize + kTagSize) {
        ZULOG(2, "Protected password text is malformed");
        return false;
    }
    Key key;
    CZuError err = GetKey(false, key);
    if (err) {
        ZULOG_ERROR("Cannot read the password key: %s", err.AsString().c_str());
        return false;
    }
    const unsigned char* nonce = raw.data();
    const unsigned char* cipher = nonce + kNonceSize;
    size_t cipherSize = raw.size() - kNonceSize - kTagSize;
    unsigned char* tag = raw.data() + kNonceSize + cipherSize;
    // One extra byte keeps the buffer non-empty even when the ciphertext length is 0.
    std::vector<unsigned char> plain(cipherSize + 1);
    CipherContext c;
    int outLength = 0;
    int finalLength = 0;
    bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &outLength, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, plain.data(), &outLength, cipher, static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, plain.data() + outLength, &finalLength) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        ZULOG(2, "Protected password text does not verify under this state root's key");
        return false;
    }
    // The clear length is what Update and Final together produced.
    clear.assign(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(outLength + finalLength));
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

// length goes in as the buffer size and comes out as the password length; room for the terminator
// is required, so an 8-character password needs at least 9, and on failure length is left
// unchanged.
bool TWPassword::decrypt(const std::string& text, char* buffer, size_t& length) {
    std::string clear;
    if (!buffer || !decrypt(text, clear)) return false;
    bool fits = clear.size() < length;
    if (fits) {
        std::memcpy(buffer, clear.data(), clear.size());
        buffer[clear.size()] = '\0';
        length = clear.size();
    } else {
        ZULOG_ERROR("Password does not fit a buffer of %zu bytes", length);
    }
    OPENSSL_cleanse(clear.data(), clear.size());
    return fits;
}
