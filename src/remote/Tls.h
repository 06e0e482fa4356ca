// TLS for remote operation (OpenSSL): the unit's own key and self-signed certificate,
// the server's context, and the TLS stream over a TCP stream (server and client side).
// TLS 1.2 and later only, renegotiation refused. The peer is identified by the
// SHA-256 fingerprint of its certificate (clients pin it), not by a certificate chain.
#pragma once
#include "core/Lock.h"
#include "platform/Net.h"

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

// "AB:CD:..." (32 bytes as upper-case hex pairs) of the certificate's DER form.
std::string CertFingerprint(X509* cert);
// The same of a DER certificate given as bytes.
std::string CertFingerprintDer(const unsigned char* der, std::size_t n);

// Loads the key and certificate, making a new pair when either is absent or unusable
// (files written 0600, an unusable pair kept as .bad); *made says which happened.
// nullptr and *error on failure.
SSL_CTX* TlsServerContext(const std::string& keyPath, const std::string& certPath, std::string* fingerprint,
                          bool* made, std::string* error);
void TlsFreeContext(SSL_CTX* ctx);

class TlsStream : public ByteStream {
public:
    ~TlsStream() override;
    // A server-side stream over an accepted connection; the handshake is then driven
    // by handshakeStep.
    static std::unique_ptr<TlsStream> server(SSL_CTX* ctx, std::unique_ptr<ByteStream> tcp);
    // A client-side stream: the handshake done within timeoutMs; nullptr and *error
    // otherwise. The server's certificate is not checked here: see fingerprint().
    static std::unique_ptr<TlsStream> client(std::unique_ptr<ByteStream> tcp, const std::string& host,
                                             int timeoutMs, std::string* error);
    // One non-blocking step of the server's handshake: 1 done, 0 more to come (*events
    // is what to wait for), -1 failed (*error says why).
    int handshakeStep(short* events, std::string* error);
    // The peer certificate's fingerprint ("" when it sent none).
    std::string peerFingerprint() const;
    std::string version() const;

    ssize_t read(void* buf, std::size_t n, int timeoutMs) override;
    bool write(const void* buf, std::size_t n, int timeoutMs) override;
    void shutdown() override;
    int fd() const override;
    bool buffered() const override;

private:
    TlsStream(SSL* ssl, std::unique_ptr<ByteStream> tcp);
    // A reader takes the lock only around each call into the library; a writer holds
    // it for its whole write, so a retried record is never interleaved with another.
    mutable Mutex lock_;
    SSL* ssl_ PT_GUARDED_BY(lock_);
    std::unique_ptr<ByteStream> tcp_;
    bool broken_ GUARDED_BY(lock_) = false;
};
