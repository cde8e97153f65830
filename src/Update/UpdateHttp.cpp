/*
 * Runs one GET per call over a fresh libcurl easy handle, with the request's callbacks sharing one
 * TTransfer. OnBody passes each block to OnData, OnHeader keeps the last status line's reason
 * phrase, and OnProgress and OnBody both poll the stop test. After curl_easy_perform, HttpGet
 * turns the outcome into exactly one result, checked in order: stopped, OnData's failure,
 * oversized body, transport error, and only then a response built from the final answer.
 */
#include "Update/UpdateHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "Platform/Exceptions.h"
#include "Update/UpdateTypes.h"

namespace kelto {

namespace {

// State shared by the three callbacks of one transfer; it lives on HttpGet's stack for the whole
// curl_easy_perform call.
struct TTransfer {
  const THttpRequest* Request;
  std::string Reason;
  std::exception_ptr Failure;  // raised by OnData; curl's C frames must not see it
  bool Stopped = false;
};

bool IsStopping(TTransfer& t) {
  // Latches the first true answer, so the request's Stopped is not called again; an empty Stopped
  // function never stops.
  if (!t.Stopped && t.Request->Stopped && t.Request->Stopped()) t.Stopped = true;
  return t.Stopped;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TTransfer*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than given makes curl abort the transfer with a write error, which
  // HttpGet then reports as the stop or the stored failure.
  if (IsStopping(t)) return 0;
  try {
    if (t.Request->OnData) t.Request->OnData(data, n);
  } catch (...) {
    t.Failure = std::current_exception();
    return 0;
  }
  return n;
}

// The reason phrase: the text after the second blank of a status line. Every
// status line (a redirect, a 100) starts afresh, so the final one wins.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TTransfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  // Only status lines reset the reason; for "HTTP/1.1 404 Not Found\r\n" it becomes "Not Found",
  // while "HTTP/2 200" has no second blank and leaves it empty.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    t.Reason.clear();
    const size_t first = line.find(' ');
    if (first != std::string::npos) {
      const size_t second = line.find(' ', first + 1);
      if (second != std::string::npos) t.Reason = line.substr(second + 1);
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer; HttpGet sees t.Stopped and raises
  // EUpdateStopped.
  return IsStopping(*static_cast<TTransfer*>(user)) ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header of the final answer; empty when absent.
std::string FinalHeader(CURL* h, const char* AName) {
  curl_header* header = nullptr;
  // Request -1 asks for the last request of a redirect chain and index 0 for the first header of
  // that name.
  if (curl_easy_header(h, AName, 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header && header->value)
    return header->value;
  return "";
}

}  // namespace

bool IsHttpsAddress(const std::string& AUrl) {
  return AUrl.size() >= 8 && std::equal(AUrl.begin(), AUrl.begin() + 8, "https://", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

void InitHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

THttpResponse HttpGet(const THttpRequest& ARequest) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Exception("Out of memory");
  CURL* h = handle.get();
  TTransfer t{&ARequest, {}, nullptr, false};
  char error[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : ARequest.Headers) {
    // curl_slist_append returns the list's head, most often the pointer already held; releasing
    // first keeps reset from freeing the list it just grew. On failure the old list stays owned
    // and is freed.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw Exception("Out of memory");
    headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(h, CURLOPT_URL, ARequest.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Decided from the starting address only: an http start may still be redirected to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsAddress(ARequest.Url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, ARequest.TimeoutSeconds);
  // Zero leaves curl's size limit unset.
  if (ARequest.MaxSize) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ARequest.MaxSize));
  // A stop must not wait for a name lookup that hangs: its thread is left to
  // end on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress callbacks are off by default in curl; without this OnProgress would never run and a
  // stalled transfer could not be stopped.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!ARequest.CAInfo.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ARequest.CAInfo.c_str());

  const CURLcode rc = curl_easy_perform(h);
  // A stop wins over any other outcome, even one curl reports as success.
  if (t.Stopped) throw EUpdateStopped();
  if (t.Failure) std::rethrow_exception(t.Failure);
  // curl's own detailed message is preferred; the generic text for the code is used only when the
  // buffer stayed empty.
  if (rc == CURLE_FILESIZE_EXCEEDED) throw EBodyTooLarge(error[0] ? error : curl_easy_strerror(rc));
  if (rc != CURLE_OK) throw Exception(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));

  THttpResponse response;
  // After following redirects this is the final answer's status, e.g. 200 even when a 301 came
  // first.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  response.Reason = t.Reason;
  response.Expires = FinalHeader(h, "Expires");
  response.LastModified = FinalHeader(h, "Last-Modified");
  return response;
}

}  // namespace kelto
