// The unit's TLS key and certificate and the TLS stream (see Tls.h).
#include "remote/Tls.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, since a negative time would make poll() wait without end.
int msLeft(Clock::time_point end)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Above 0 the descriptor is ready, which includes a hang-up or an error that the next library call
// will then report; 0 is a time-out, below 0 a failure of poll itself.
int waitFd(int fd, short events, int ms)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Takes the oldest queued library error, or errno when the queue is empty. The rest of the queue
// is dropped, since leftovers would mislead the SSL_get_error of a later call.
std::string sslError(const char* what)
{
    char b[256];
    unsigned long e = ERR_get_error();
    if (e == 0) return std::string(what) + (errno ? std::string(": ") + std::strerror(errno) : "");
    ERR_error_string_n(e, b, sizeof b);
    ERR_clear_error();
    return std::string(what) + ": " + b;
}

void harden(SSL_CTX* ctx)
{
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With the unexpected-EOF option, a peer that drops the connection without a TLS close message
    // is reported as an ordinary close, so read() returns 0.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // Allows a repeated SSL_write to pass the same bytes from another address, which the library
    // otherwise refuses.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Writes a PEM file readable by its owner only, through a temporary file and a rename.
template <class F>
bool writePrivate(const std::string& path, F writeTo, std::string* error)
{
    // The temporary file lies beside the target, so the rename stays within one directory and
    // replaces the old file in one step.
    std::string tmp = path + ".new";
    // The mode given here counts only when the file is created; a leftover .new file keeps its old
    // mode, hence the fchmod that follows.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    // Once fdopen succeeds the FILE owns fd and fclose closes it; only when it fails is fd closed
    // directly.
    FILE* f = ::fdopen(fd, "w");
    bool ok = f && writeTo(f) == 1;
    if (f) {
        // The order matters: stdio's buffer goes to the kernel, then to the disk, and only then is
        // the file renamed. Otherwise a power cut could leave the final name on an incomplete
        // file. ok stands on the right so that both steps run even after an earlier failure.
        ok = std::fflush(f) == 0 && ok;
        ok = ::fsync(fd) == 0 && ok;
        std::fclose(f);
    } else {
        ::close(fd);
    }
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path;
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Makes a P-256 key and a certificate signed with that same key, then writes the key first and the
// certificate second. If the second write fails, the key is left alone on disk; the next
// TlsServerContext call puts it aside and makes a new pair.
bool makePair(const std::string& keyPath, const std::string& certPath, std::string* error)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = key && x;
    unsigned char serial[16];
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        // Clearing the top bit keeps the serial number positive within its 16 bytes: 0xF3 becomes
        // 0x73.
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        // The field counts from zero, so 2 means X.509 version 3.
        X509_set_version(x, 2);
        // Validity begins a day in the past, so that a peer whose clock is somewhat behind does
        // not find the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
        // The certificate is pinned, not checked against a date: it stays valid for the unit's life.
        X509_time_adj_ex(X509_getm_notAfter(x), 36500, 0, nullptr);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarvik remote"),
                                   -1, -1, 0);
        X509_set_issuer_name(x, name);
        // Signing comes last because the signature covers the fields set above.
        ok = X509_set_pubkey(x, key) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (!ok) *error = sslError("cannot make the TLS key and certificate");
    ok = ok && writePrivate(keyPath, [key](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    }, error);
    ok = ok && writePrivate(certPath, [x](FILE* f) { return PEM_write_X509(f, x); }, error);
    // Both free functions accept null, so this also serves the paths where creation failed.
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// A stat that fails for whatever reason counts as absent, not only a missing file.
bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string CertFingerprintDer(const unsigned char* der, std::size_t n)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(der, n, md);
    std::string out;
    char b[4];
    for (unsigned i = 0; i < sizeof md; ++i) {
        // The colon goes before each pair except the first, so 32 bytes give 95 characters. b just
        // holds a colon, two digits and the terminator.
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        out += b;
    }
    return out;
}

std::string CertFingerprint(X509* cert)
{
    if (!cert) return "";
    unsigned char* der = nullptr;
    // With der null the library allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int n = i2d_X509(cert, &der);
    if (n <= 0) return "";
    std::string fp = CertFingerprintDer(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return fp;
}

// Success is told by the returned pointer, not by *error: that text is also set when an old pair
// was put aside and a new one works. The caller owns the context and releases it with
// TlsFreeContext.
SSL_CTX* TlsServerContext(const std::string& keyPath, const std::string& certPath, std::string* fingerprint,
                          bool* made, std::string* error)
{
    *made = false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *error = sslError("no TLS context");
        return nullptr;
    }
    harden(ctx);
    // Beyond reading both files, this checks that the key belongs to the certificate. It runs
    // again after a new pair is made.
    auto load = [&]() {
        ERR_clear_error();
        return SSL_CTX_use_certificate_file(ctx, certPath.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx) == 1;
    };
    bool have = exists(keyPath) && exists(certPath);
    if (!have || !load()) {
        // A lone key or certificate is put aside as well. With neither file present, as on a first
        // start, nothing is renamed and no message is set.
        if (have || exists(keyPath) || exists(certPath)) {
            // Kept for a look: a new pair means every client sees a changed fingerprint.
            std::rename(keyPath.c_str(), (keyPath + ".bad").c_str());
            std::rename(certPath.c_str(), (certPath + ".bad").c_str());
            *error = "the TLS key or certificate was unusable (kept as .bad), a new pair made";
        }
        std::string why;
        // why is empty when the pair was written but could not be loaded; the reason then comes
        // from the library's queue.
        if (!makePair(keyPath, certPath, &why) || !load()) {
            *error = why.empty() ? sslError("cannot load the new TLS key and certificate") : why;
            SSL_CTX_free(ctx);
            return nullptr;
        }
        *made = true;
    }
    struct stat st;
    // Tightens a key file that group or others can access: 0640 becomes 0600.
    if (::stat(keyPath.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(keyPath.c_str(), 0600);
    *fingerprint = CertFingerprint(SSL_CTX_get0_certificate(ctx));
    return ctx;
}

void TlsFreeContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

TlsStream::TlsStream(SSL* ssl, std::unique_ptr<ByteStream> tcp) : ssl_(ssl), tcp_(std::move(tcp)) {}

// SSL_free runs before the member tcp_ is destroyed, so the descriptor outlives the SSL object
// using it. SSL_set_fd leaves ownership of the descriptor with tcp_.
TlsStream::~TlsStream() { SSL_free(ssl_); }

// Does no network traffic; it only sets the server role for handshakeStep. The context stays the
// caller's, and on failure tcp is dropped with the argument.
std::unique_ptr<TlsStream> TlsStream::server(SSL_CTX* ctx, std::unique_ptr<ByteStream> tcp)
{
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, tcp->fd());
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsStream>(new TlsStream(ssl, std::move(tcp)));
}

std::unique_ptr<TlsStream> TlsStream::client(std::unique_ptr<ByteStream> tcp, const std::string& host, int timeoutMs,
                                             std::string* error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *error = sslError("no TLS context");
        return nullptr;
    }
    harden(ctx);
    // The unit's certificate is self-signed, so checking a chain would end the handshake before
    // its fingerprint could be compared.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the connection keeps its own reference
    if (!ssl) {
        *error = sslError("no TLS connection");
        return nullptr;
    }
    SSL_set_fd(ssl, tcp->fd());
    SSL_set_tlsext_host_name(ssl, host.c_str());
    std::unique_ptr<TlsStream> s(new TlsStream(ssl, std::move(tcp)));
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int r, e;
        {
            // The lock covers the call and its SSL_get_error, which depends on the state that call
            // left, and is released before the wait.
            LockGuard<Mutex> g(s->lock_);
            ERR_clear_error();
            r = SSL_connect(s->ssl_);
            e = r == 1 ? 0 : SSL_get_error(s->ssl_, r);
        }
        if (r == 1) return s;
        // Either direction may be wanted, whatever the step; 0 stands for a real failure.
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            *error = sslError("TLS handshake failed");
            return nullptr;
        }
        int left = msLeft(end);
        if (left <= 0 || waitFd(s->fd(), ev, left) <= 0) {
            *error = "TLS handshake timed out";
            return nullptr;
        }
    }
}

int TlsStream::handshakeStep(short* events, std::string* error)
{
    LockGuard<Mutex> g(lock_);
    ERR_clear_error();
    // Cleared so that a system-call error with errno still 0 can be recognised below as a
    // connection the peer closed.
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return 1;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        *events = POLLIN;
        return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        *events = POLLOUT;
        return 0;
    }
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0))
        *error = "connection closed during the TLS handshake";
    else
        *error = sslError("TLS handshake failed");
    return -1;
}

std::string TlsStream::peerFingerprint() const
{
    LockGuard<Mutex> g(lock_);
    // This call hands out a reference of its own, so the certificate has to be freed here; it is
    // null when the peer sent none.
    X509* c = SSL_get1_peer_certificate(ssl_);
    std::string fp = CertFingerprint(c);
    X509_free(c);
    return fp;
}

std::string TlsStream::version() const
{
    LockGuard<Mutex> g(lock_);
    return SSL_get_version(ssl_);
}

// Behaves like a socket read: the byte count, 0 when the peer closed, or -1 with errno, where
// EAGAIN means time-out; RemoteClient::readSome relies on that. The library is asked before the
// deadline is looked at, so data at hand is returned even with a zero time-out.
ssize_t TlsStream::read(void* buf, std::size_t n, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int r, e;
        {
            LockGuard<Mutex> g(lock_);
            if (broken_) {
                errno = EPIPE;
                return -1;
            }
            ERR_clear_error();
            errno = 0;
            // The length is capped at 1 GiB because the library takes an int.
            r = SSL_read(ssl_, buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
            e = r > 0 ? 0 : SSL_get_error(ssl_, r);
        }
        if (r > 0) return r;
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
            // Gives a protocol failure an errno of its own, so that the caller does not report an
            // error of 0.
            if (errno == 0) errno = EPROTO;
            ERR_clear_error();
            return -1;
        }
        int left = msLeft(end);
        int w = left > 0 ? waitFd(fd(), ev, left) : 0;
        if (w < 0) return -1;
        if (w == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

// Sends everything or fails for good; on failure part of the data may already have gone out. The
// lock is held during the waits too, so a read() on another thread can be delayed for up to the
// time-out.
bool TlsStream::write(const void* buf, std::size_t n, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    LockGuard<Mutex> g(lock_);
    if (broken_) {
        errno = EPIPE;
        return false;
    }
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ERR_clear_error();
        errno = 0;
        // After a wait the call is repeated with p and n unchanged, as the library demands for an
        // unfinished record.
        int r = SSL_write(ssl_, p, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        int left = msLeft(end);
        if (ev == 0 || left <= 0 || waitFd(tcp_->fd(), ev, left) <= 0) {
            // A record left half-written cannot be followed by another one.
            broken_ = true;
            tcp_->shutdown();
            // Supplies a reason when the system gave none: EAGAIN when time ran out, which
            // RemoteClient::sendRaw reports as a time-out, and EPIPE otherwise.
            if (errno == 0) errno = ev ? EAGAIN : EPIPE;
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

// Takes no lock, so it can be called while a writer is holding the lock in a wait.
void TlsStream::shutdown() { tcp_->shutdown(); }

int TlsStream::fd() const { return tcp_->fd(); }

// Bytes already decrypted inside the library do not make the descriptor readable, so a caller that
// polls fd() has to ask here first or may wait with data at hand.
bool TlsStream::buffered() const
{
    LockGuard<Mutex> g(lock_);
    return SSL_pending(ssl_) > 0;
}
