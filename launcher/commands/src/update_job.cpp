/*
 * Runs the update and repair jobs. Each job claims the single active-download slot, reads the
 * settings, asks the API for the channel's manifest address, downloads and decodes the manifest,
 * and hands it to the patch library's update or repair. Blocking work goes through
 * runtime.run_blocking. Network waits take the control's stop source, so a cancel ends them, and
 * they then report the cancelled-download message. Progress events use fixed fractions of the bar,
 * and a tick coroutine covers 0.15 to 0.85 during the download. Text helpers for megabytes, quoted
 * path lists and rewriting content-host addresses onto the API's /cdn route live here too.
 */
#include "zelkor/commands/update_job.h"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <optional>
#include <utility>

#include "update_job_internal.h"
#include "zelkor/commands/api_client.h"
#include "zelkor/commands/patch_control.h"
#include "zelkor/commands/progress.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/common/runtime.h"
#include "zelkor/common/scope_exit.h"
#include "zelkor/common/utf8.h"
#include "zelkor/patch/install.h"

namespace zelkor::commands {

namespace http = common::http;
using common::Result;
using common::Status;

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

struct ChannelAnswer {
  std::uint16_t status = 0;
  std::string body;               // read when the status is a refusal
  Result<nlohmann::json> json{};  // read when it is a success
};

// The job's requests end at once when the player cancels; they then read
// as the cancelled download.
template <class T>
Result<T> cancelled_as_download(Result<T> result) {
  if (!result && result.error().kind() == common::ErrorKind::transfer_cancelled) {
    return common::fail(std::string(patch::kDownloadCancelledMessage));
  }
  return result;
}

asio::awaitable<Result<ChannelAnswer>> fetch_channel(std::string url, std::shared_ptr<common::StopSource> stop) {
  // Only a transport failure or a cancel fails the fetch. Any HTTP status, refusals included,
  // comes back as an answer for the caller to judge.
  auto fetched =
      cancelled_as_download(co_await fetch_api(api_request(http::Method::get, std::move(url)), std::move(stop)));
  if (!fetched) co_return common::fail(std::move(fetched).error());
  const http::Response& response = *fetched;
  ChannelAnswer answer;
  answer.status = response.status();
  if (!response.is_success()) {
    auto text = response.text();
    // An unreadable refusal body is left empty rather than failing the fetch.
    if (text) answer.body = std::move(*text);
  } else {
    // A body that is not JSON is kept as a failed Result, and it fails only when the caller reads
    // it.
    answer.json = response.json();
  }
  co_return answer;
}

// A gzip member's header (RFC 1952): the magic bytes, the deflate method
// and no reserved flag; room for the header and the trailer.
bool is_gzip_member(std::string_view body) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  // The size test comes first, so a short body is never indexed past its end.
  return body.size() >= 18 && byte(0) == 0x1F && byte(1) == 0x8B && byte(2) == 0x08 && (byte(3) & 0xE0) == 0;
}

Result<patch::Manifest> read_manifest_answer(const std::string& url, Result<http::Response> answer) {
  http::Response response = ZELKOR_TRY(std::move(answer));
  // This is checked before the status, so an oversized body fails as too large whatever its
  // status.
  if (response.body_too_large()) {
    return common::fail(response.bytes().error().context(std::string(kManifestTooLargeMessage)));
  }
  if (!response.is_success())
    return common::failf("Failed to fetch manifest ({})", http::status_line_text(response.status()));
  std::string body = ZELKOR_TRY(std::move(response).bytes());
  // Either the address or the content marks gzip, so a compressed body served under a plain name
  // is still inflated.
  const bool gzip = url.ends_with(".gz") || is_gzip_member(body);
  if (gzip) body = ZELKOR_TRY(gunzip(body, kManifestLimit));
  if (!common::is_valid_utf8(body)) return common::fail("stream did not contain valid UTF-8");
  return patch::Manifest::deserialize(body);
}

http::Request manifest_request(std::string url) {
  http::Request request;
  request.url = std::move(url);
  // The same cap bounds the fetched body here and the inflated text in gunzip.
  request.max_body_bytes = kManifestLimit;
  return request;
}

asio::awaitable<Result<std::string>> update_branch(std::shared_ptr<const AppHandle> app, fs::path install_dir,
                                                   patch::Manifest manifest,
                                                   std::shared_ptr<patch::DownloadControl> control) {
  common::Runtime& runtime = app->runtime();
  // The version is copied because manifest is moved into update_install below.
  const std::string version = manifest.version;
  // The download's reporter, from the download step until the download has
  // returned; leaving this frame by any path, also when the job itself is
  // stopped meanwhile, stops it.
  std::optional<common::TaskHandle<void>> reporter;
  const common::ScopeExit stop_reporter([&reporter] {
    if (reporter) reporter->request_stop();
  });
  patch::InstallObserver observer;
  // update_install calls this at each step. The download step starts the tick reporter with the
  // shared byte counter and the total download size.
  observer.step = [&](patch::InstallStep step, const patch::InstallProgress& progress) {
    const std::uint64_t download = progress.download_bytes;
    switch (step) {
      case patch::InstallStep::plan:
        emit_progress(*app, "plan", "Planning patch…", 0, 0, 0.1);
        break;
      case patch::InstallStep::download:
        // The download's first event shows 0 of the planned bytes at 0.15, where the reporter's
        // range begins.
        emit_progress_owned(*app, "download", fmt::format("Downloading {} MB…", format_megabytes(download)), 0,
                            download, 0.15);
        reporter = runtime.spawn(report_download_progress(app, progress.bytes_done, control, download));
        break;
      case patch::InstallStep::apply:
        emit_progress(*app, "apply", "Applying files…", download, download, 0.9);
        break;
      case patch::InstallStep::done:
        emit_progress_owned(*app, "done", fmt::format("Up to date: {}", version), download, download, 1.0);
        break;
    }
  };
  // A tick under way when the download returns would reach the page after
  // the events that follow it: the reporter's end is awaited first.
  observer.download_returned = [&reporter]() -> asio::awaitable<void> {
    if (!reporter) co_return;
    // Stop is requested before the join, since a reporter whose count is still short of the total
    // would not end by itself.
    reporter->request_stop();
    (void)co_await reporter->join();
  };
  auto installed =
      co_await patch::update_install(std::move(install_dir), std::move(manifest), control, std::move(observer));
  // A failed install returns its error here, and the ScopeExit still stops any reporter that was
  // started.
  const patch::InstallProgress sizes = ZELKOR_CO_TRY(std::move(installed));
  co_return fmt::format("Installed {} (downloaded {} MB, reused {} MB)", version,
                        format_megabytes(sizes.download_bytes), format_megabytes(sizes.local_bytes));
}

asio::awaitable<Result<std::string>> repair_branch(std::shared_ptr<const AppHandle> app, fs::path install_dir,
                                                   patch::Manifest manifest) {
  // No observer is passed to repair_install, so this is the repair's only progress event.
  emit_progress(*app, "repair", "Repairing installation…", 0, 0, 0.1);
  const std::string version = manifest.version;
  auto repaired = co_await patch::repair_install(std::move(install_dir), std::move(manifest));
  patch::VerifyReport report = ZELKOR_CO_TRY(std::move(repaired));
  // report.ok alone decides success. Otherwise the missing and mismatched paths are listed, for
  // example ["a", "b"].
  if (report.ok) co_return fmt::format("Repaired to {}", version);
  co_return common::failf("Repair finished with issues: missing {} mismatched {}", list_notation(report.missing),
                          list_notation(report.mismatched));
}

// Characters written as \u{...} in list notation besides the control
// characters: separators other than the space, format characters,
// surrogates, private-use characters and noncharacters.
bool is_non_printing(char32_t c) {
  // The low cases are tested directly. No other code point below 0x600 is non-printing, so the
  // table is skipped for them.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  if (c < 0x600) return false;
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Every code point whose low 16 bits are FFFE or FFFF counts, in any plane.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  // The ranges are sorted and disjoint, so the scan stops at the first range that begins past c.
  for (const Range& range : kRanges) {
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

void append_quoted_path(std::string& out, std::string_view path) {
  out.push_back('"');
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t start = i;
    // decode_utf8 advances i past the character, so i - start is its encoded length.
    const char32_t c = common::decode_utf8(path, i);
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        if (is_non_printing(c) || (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(path[start]) >= 0x80)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(path.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string format_megabytes(std::uint64_t bytes) {
  // The largest input is 2^44 megabytes, "17592186044416.0", which is 16 characters, so 64 bytes
  // always fit.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / kBytesPerMegabyte,
                                    std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

std::string list_notation(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.append(", ");
    append_quoted_path(out, paths[i]);
  }
  out.push_back(']');
  return out;
}

std::string rewrite_cdn_url(std::string_view api_base, std::string_view url) {
  // An empty address stays empty. An address that never mentions the content host is returned
  // unchanged.
  if (url.empty()) return {};
  if (url.find(DEFAULT_CONTENT_HOST) == std::string_view::npos) return std::string(url);
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  const std::string cdn_base = fmt::format("{}/cdn", api_base);
  for (std::string_view scheme : {"https://", "http://"}) {
    const std::string prefix = fmt::format("{}{}/", scheme, DEFAULT_CONTENT_HOST);
    if (url.starts_with(prefix)) return fmt::format("{}/{}", cdn_base, url.substr(prefix.size()));
  }
  // The host appears elsewhere in the address, so every occurrence with a scheme is replaced by
  // the cdn base. A bare host without a scheme stays.
  std::string out(url);
  replace_all(out, fmt::format("https://{}", DEFAULT_CONTENT_HOST), cdn_base);
  replace_all(out, fmt::format("http://{}", DEFAULT_CONTENT_HOST), cdn_base);
  return out;
}

Result<std::string> gunzip(std::string_view bytes, std::uint64_t limit) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return common::fail("gzip decoder could not be set up");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // zlib counts input in a 32-bit uInt, so larger input is handed over in chunks of at most
  // UINT32_MAX. fed tracks how much has been handed over.
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  std::size_t fed = stream.avail_in;
  char buffer[64 * 1024];
  int status = Z_OK;
  bool too_large = false;
  // Each round gives inflate a fresh 64 KiB buffer and appends what it produced. Only the first
  // member is decoded: after Z_STREAM_END the loop ends and any later bytes are not read.
  while (status == Z_OK) {
    if (stream.avail_in == 0 && fed < bytes.size()) {
      const std::size_t next = std::min<std::size_t>(bytes.size() - fed, UINT32_MAX);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      stream.avail_in = static_cast<uInt>(next);
      fed += next;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream.avail_out;
    // Never inflated past the limit: the decoder stops at the first byte beyond it.
    if (out.size() + produced > limit) {
      too_large = true;
      break;
    }
    out.append(buffer, produced);
    // Z_BUF_ERROR with no input left means the data ran out before the stream's end. status is
    // then not Z_STREAM_END, so it fails below.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  std::string message = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (too_large) return common::fail(std::string(kManifestTooLargeMessage));
  // Any end other than Z_STREAM_END fails. Truncated input that left no zlib message reads as
  // "unexpected end of file".
  if (status != Z_STREAM_END) {
    if (message.empty()) message = "unexpected end of file";
    return common::failf("invalid gzip data: {}", message);
  }
  return out;
}

Result<patch::Manifest> fetch_manifest(const std::string& url) {
  Result<http::Client> client = http_client();
  if (!client) return common::fail(std::move(client).error());
  return read_manifest_answer(url, client->send(manifest_request(url)));
}

asio::awaitable<Result<std::string>> run_patch_pipeline(std::shared_ptr<const AppHandle> app, std::string channel,
                                                        JobKind kind, std::shared_ptr<patch::DownloadControl> control) {
  common::Runtime& runtime = app->runtime();
  auto settings_job = [app] { return load_settings(*app); };
  // The settings are read through run_blocking. An empty install folder fails before anything
  // touches the network.
  const LauncherSettings settings = co_await runtime.run_blocking(std::move(settings_job));
  if (settings.install_dir.empty()) co_return common::fail(std::string(kNoInstallFolderMessage));
  const fs::path install_dir = settings.install_dir;
  Status folders = co_await runtime.run_blocking(&patch::prepare_install_folder, install_dir);
  ZELKOR_CO_TRY(std::move(folders));

  emit_progress(*app, "fetch", "Fetching channel info…", 0, 0, 0.02);
  auto base_job = [app] { return get_api_base(*app); };
  const std::string api_base = co_await runtime.run_blocking(std::move(base_job));
  const std::string channel_url =
      fmt::format("{}/api/launcher/channels/{}", api_base, http::encode_path_segment(channel));
  auto fetched = co_await fetch_channel(channel_url, control->stop_source());
  ChannelAnswer answer = ZELKOR_CO_TRY(std::move(fetched));
  // Any status outside 200–299 is reported as an unpublished channel, with the refusal body
  // appended.
  if (answer.status < 200 || answer.status > 299) {
    co_return common::failf("No published build for channel '{}'. Publish with zelkor-publish first. ({})", channel,
                            answer.body);
  }
  nlohmann::json info = ZELKOR_CO_TRY(std::move(answer.json));
  // The answer must be an object whose manifestUrl is a string. Null, an array or a member of
  // another type fails with kMissingManifestUrlMessage.
  auto url_member = info.is_object() ? info.find("manifestUrl") : info.end();
  if (!info.is_object() || url_member == info.end() || !url_member->is_string()) {
    co_return common::fail(std::string(kMissingManifestUrlMessage));
  }
  const std::string manifest_url = rewrite_cdn_url(api_base, url_member->get<std::string>());

  emit_progress(*app, "manifest", "Downloading manifest…", 0, 0, 0.05);
  auto client = http_client();
  if (!client) co_return common::fail(std::move(client).error());
  auto manifest_answer =
      cancelled_as_download(co_await client->fetch(manifest_request(manifest_url), control->stop_source()));
  // Inflating and reading a large manifest is long work: off the workers.
  auto read_job = [&manifest_url, &manifest_answer] {
    // The references stay valid because this frame stays suspended until the job is done.
    return read_manifest_answer(manifest_url, std::move(manifest_answer));
  };
  auto manifest_read = co_await runtime.run_blocking(std::move(read_job));
  patch::Manifest manifest = ZELKOR_CO_TRY(std::move(manifest_read));

  // Repair is not handed the control, so from here pause, resume and cancel reach only the update
  // branch.
  if (kind == JobKind::repair) co_return co_await repair_branch(app, install_dir, std::move(manifest));
  co_return co_await update_branch(app, install_dir, std::move(manifest), std::move(control));
}

asio::awaitable<Result<std::string>> run_patch(std::shared_ptr<const AppHandle> app, std::string channel,
                                               JobKind kind) {
  // Each job gets a fresh control. If another job holds the slot, the claim fails and nothing else
  // is touched.
  std::shared_ptr<patch::DownloadControl> control = patch::DownloadControl::create();
  // Two jobs on one install folder would write the same staged and installed files.
  if (!claim_active_download(control)) co_return common::fail(std::string(kJobRunningMessage));
  // The slot is emptied when the job ends, however it ends (also when the
  // runtime destroys a job that never finished).
  const common::ScopeExit release([] { set_active_download(nullptr); });
  // The slot keeps its own reference to the control, so the commands can reach it after it is
  // moved in here.
  co_return co_await run_patch_pipeline(std::move(app), std::move(channel), kind, std::move(control));
}

asio::awaitable<Result<std::string>> update_game(std::shared_ptr<const AppHandle> app, std::string channel) {
  // update_game and repair_game differ only in the JobKind they pass.
  co_return co_await run_patch(std::move(app), std::move(channel), JobKind::update);
}

asio::awaitable<Result<std::string>> repair_game(std::shared_ptr<const AppHandle> app, std::string channel) {
  co_return co_await run_patch(std::move(app), std::move(channel), JobKind::repair);
}

}  // namespace zelkor::commands
