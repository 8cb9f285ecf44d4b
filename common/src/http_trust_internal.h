// One more root of trust, for tests only: a test that runs a TLS server with
// certificates of its own makes an authority and has every HTTP client of
// its process trust that authority beside the system's roots. Nothing here
// lessens a check: the peer's chain, validity and name are verified exactly
// as always, against one root more. Only the transfer set-up and tests that
// reach this folder include it; no setting, flag or environment variable of
// the product leads here.
#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <string_view>

namespace zelkor::common::http {

namespace trust_detail {

// The added root; once set it stays for the life of the process, so that a
// transfer under way never holds a certificate that was freed.
inline std::atomic<X509*> added_root{nullptr};

// libcurl's call before each new TLS connection: the root joins the
// context's own store, which already holds the system's roots.
inline CURLcode add_root(CURL*, void* ssl_ctx, void* root) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_add_cert(store, static_cast<X509*>(root)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace trust_detail

// Trusts the first certificate of the PEM text as a root in every transfer
// set up from now on. True when it is trusted (also when it already was);
// false when the text holds no certificate or another root was added before.
inline bool trust_test_authority(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr) return false;
  X509* none = nullptr;
  if (trust_detail::added_root.compare_exchange_strong(none, root)) return true;
  const bool same = X509_cmp(none, root) == 0;
  X509_free(root);
  return same;
}

// Where a transfer is set up (a fresh or reset handle): hands the added
// root, if any, to the TLS set-up of the handle's new connections.
inline CURLcode use_test_authority(CURL* easy) {
  X509* root = trust_detail::added_root.load();
  if (root == nullptr) return CURLE_OK;
  CURLcode set = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &trust_detail::add_root);
  if (set == CURLE_OK) set = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(root));
  return set;
}

}  // namespace zelkor::common::http
