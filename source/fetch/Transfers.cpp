/*
 * Runs a batch of HTTP transfers on one thread and has finished tile files checked beside them
 * before they are renamed into place. A Transfer is owned by one container at a time: it moves
 * from waiting_ to active_ and, for downloads, through to_check_ and checking_, while a retry or
 * fresh start puts it back in waiting_. The libcurl callbacks run inside curl_multi_perform on
 * that same thread, and the checks touch no Engine state, so nothing here is locked. Results are
 * stored by job index, whatever order the transfers end in.
 */
#include "Transfers.h"

#include "TileCheck.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace varnquery::fetch {
namespace {

using Clock = std::chrono::steady_clock;

// No tile file is anywhere near this long: a body that goes past it is not
// a tile, and is stopped before it fills the disk.
constexpr std::int64_t largest_tile_file = std::int64_t{256} << 20;
// An error page is read up to this much, then dropped.
constexpr std::int64_t largest_error_body = std::int64_t{1} << 20;

enum class Mode { download, size };

// One job's state across all its tries. libcurl holds raw pointers to this object and to
// curl_error while a try is in flight, so it lives behind a unique_ptr and keeps its address when
// the containers move it.
struct Transfer {
    std::size_t job = 0;
    int tries = 0;          // started so far
    bool restarted = false; // taken from the start again after a bad resumed file
    bool resumed = false;   // some try of this run asked for a rest
    // The default is the clock's epoch, which has passed, so a first try is due at once.
    Clock::time_point ready_at{};
    // Of the try in flight:
    CURL* easy = nullptr;
    // Minus one means no open file, as it stays throughout when sizes are asked for.
    int fd = -1;
    std::int64_t offset = 0; // bytes the temporary file held when the try began
    std::int64_t written = 0;
    // Zero until the first body bytes of a try arrive; on_body uses that to decide once where the
    // body goes.
    long status = 0;
    bool to_file = false; // the body is the tile's
    std::int64_t dropped = 0;
    std::int64_t range_start = -1; // from the answer's Content-Range
    std::string write_error;
    Report* report = nullptr;
    char curl_error[CURL_ERROR_SIZE] = {};
};

// The temporary name is in the tile's own folder, so the final rename stays within one file
// system.
std::string part_path(const TileJob& job)
{
    return job.path + ".part";
}

// The folder the tile goes in, made if it is not there; DIR itself exists.
bool make_parent(const std::string& path, std::string& error)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return true;
    }
    const std::string parent = path.substr(0, slash);
    // One level is made, not a whole chain. EEXIST counts as success because several tiles can
    // share a folder.
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot make " + parent + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The folder the fetcher made for a tile that did not come, if it is empty.
void remove_empty_parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        (void)::rmdir(path.substr(0, slash).c_str());
    }
}

// Notes where a partial answer starts, for on_body to compare with the offset asked for. libcurl
// passes one header line a call, without a terminating zero, and takes any return value other than
// the full byte count as an order to stop.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer.range_start = -1; // a new answer, after a redirect
    }
    constexpr std::string_view content_range = "content-range:";
    if (line.size() > content_range.size()) {
        std::string name(line.substr(0, content_range.size()));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == content_range) {
            long long start = -1;
            const std::string value(line.substr(content_range.size()));
            if (std::sscanf(value.c_str(), " bytes %lld-", &start) == 1) {
                transfer.range_start = start;
            }
        }
    }
    return bytes;
}

// write() may take fewer bytes than it is given, so the loop goes on from where it stopped: if
// 10000 of 16384 are taken, the next call offers the other 6384. An interrupted call is repeated;
// another error fills `error` and returns false.
bool write_all(int fd, const char* data, std::size_t bytes, std::string& error)
{
    while (bytes > 0) {
        const ssize_t wrote = ::write(fd, data, bytes);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        data += wrote;
        bytes -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Sends tile bytes to the temporary file and counts and drops the body of other answers, so that
// an error page cannot end up inside a partial tile. Returning 0 for a block that holds bytes
// makes libcurl end the transfer; where write_error is set, finish reports that instead of
// libcurl's own message.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.status == 0) {
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
        if (transfer.status == 200) {
            // The file is not open in append mode, so its position has to go back along with its
            // length. With 1000 bytes held, truncating alone would put the first new byte at 1000,
            // behind a gap of zeros.
            if (transfer.offset > 0) {
                // The whole file came instead of the rest: start again.
                if (::ftruncate(transfer.fd, 0) != 0 || ::lseek(transfer.fd, 0, SEEK_SET) != 0) {
                    transfer.write_error = std::string("cannot write: ") + std::strerror(errno);
                    return 0;
                }
                transfer.offset = 0;
            }
            transfer.to_file = true;
        } else if (transfer.status == 206) {
            // The rest may be appended only if it starts exactly where the file ends. An answer
            // without a readable Content-Range has -1 here, which equals no offset, and is refused
            // too.
            if (transfer.range_start != transfer.offset) {
                transfer.write_error = "the server sent a range other than the one asked for";
                return 0;
            }
            transfer.to_file = true;
        }
    }
    if (!transfer.to_file) {
        transfer.dropped += static_cast<std::int64_t>(bytes);
        return transfer.dropped > largest_error_body ? 0 : bytes;
    }
    // Offset plus written is the file's present length, whether this try resumed or began at zero,
    // so the limit holds for the whole file and is tested before the bytes are written.
    if (transfer.offset + transfer.written + static_cast<std::int64_t>(bytes) > largest_tile_file) {
        transfer.write_error = "the body is longer than any tile";
        return 0;
    }
    if (!write_all(transfer.fd, data, bytes, transfer.write_error)) {
        return 0;
    }
    transfer.written += static_cast<std::int64_t>(bytes);
    transfer.report->add_bytes(static_cast<std::int64_t>(bytes));
    return bytes;
}

// Drives one batch from start to end, for a single call of run(). It keeps references to the jobs,
// settings and report, which must outlive it.
class Engine {
public:
    Engine(Mode mode, const std::vector<TileJob>& jobs, const TransferSettings& settings,
           Report& report)
        : mode_(mode), jobs_(jobs), settings_(settings), report_(report), results_(jobs.size())
    {
        // libcurl counts these calls, so this one is paired with the curl_global_cleanup in the
        // destructor.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(settings.jobs));
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // hardware_concurrency may return 0, hence the floor of one core. With 8 jobs, 2 cores
        // allow 2 checks at once, and 16 cores allow 4.
        max_checks_ = std::min<std::size_t>({static_cast<std::size_t>(settings.jobs), cores, 4});
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            auto transfer = std::make_unique<Transfer>();
            transfer->job = i;
            transfer->report = &report;
            waiting_.push_back(std::move(transfer));
        }
    }
    ~Engine()
    {
        curl_multi_cleanup(multi_);
        curl_global_cleanup();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Each pass collects ended checks, fills free transfer slots, lets libcurl move data, handles
    // what finished, and then sleeps until there may be more to do. settings.jobs must be at least
    // 1, or nothing would leave waiting_ and the loop would not end.
    std::vector<TileResult> run()
    {
        // to_check_ needs no test of its own: start_checks empties it while there is room, so a
        // transfer stays there only while checking_ is full.
        while (!waiting_.empty() || !active_.empty() || !checking_.empty()) {
            collect_checks();
            start_ready();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    // finish removes the handle from the multi handle, after which `message` is no
                    // longer valid; the two values are passed on beforehand and `message` is not
                    // read again.
                    finish(message->easy_handle, message->data.result);
                }
            }
            report_.tick();
            // Tested again because this pass may have ended the last job, and polling then would
            // add a needless tenth of a second.
            if (!active_.empty() || !waiting_.empty() || !checking_.empty()) {
                curl_multi_poll(multi_, nullptr, 0, poll_milliseconds(), nullptr);
            }
        }
        return std::move(results_);
    }

private:
    // Until the next waiting try is due, and at most a tenth of a second,
    // for the progress line; while checks run, a hundredth, to see them end.
    int poll_milliseconds() const
    {
        auto wait = std::chrono::milliseconds(checking_.empty() ? 100 : 10);
        // Due times count only while a slot is free. With all slots taken, an overdue try would
        // bring the wait down to 0 and the loop would spin without being able to start it.
        if (static_cast<int>(active_.size()) < settings_.jobs) {
            const auto now = Clock::now();
            for (const auto& transfer : waiting_) {
                const auto until =
                    std::chrono::duration_cast<std::chrono::milliseconds>(transfer->ready_at - now);
                wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
            }
        }
        return static_cast<int>(wait.count());
    }

    void start_ready()
    {
        const auto now = Clock::now();
        // The whole queue is scanned, so a try still in its pause does not hold up a ready one
        // behind it.
        for (auto it = waiting_.begin();
             it != waiting_.end() && static_cast<int>(active_.size()) < settings_.jobs;) {
            if ((*it)->ready_at <= now) {
                std::unique_ptr<Transfer> transfer = std::move(*it);
                it = waiting_.erase(it);
                // start does not touch waiting_, not even when it fails, so the iterator stays
                // good.
                start(std::move(transfer));
            } else {
                ++it;
            }
        }
    }

    // Begins one try and hands the transfer to active_. On an early return give_up has already
    // recorded the result, and the transfer ends with `owned`.
    void start(std::unique_ptr<Transfer> owned)
    {
        Transfer& transfer = *owned;
        const TileJob& job = jobs_[transfer.job];
        // What belongs to a single try is reset here, while restarted and resumed carry over,
        // since they say what may still be done for the job.
        ++transfer.tries;
        transfer.offset = 0;
        transfer.written = 0;
        transfer.status = 0;
        transfer.to_file = false;
        transfer.dropped = 0;
        transfer.range_start = -1;
        transfer.write_error.clear();
        transfer.curl_error[0] = '\0';
        // The file is opened before the request is set up because its length becomes the offset
        // that decides on a Range header.
        if (mode_ == Mode::download && !open_part(transfer, job)) {
            return;
        }
        CURL* easy = curl_easy_init();
        if (easy == nullptr) {
            give_up(transfer, "no memory for a transfer");
            return;
        }
        transfer.easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
        // finish gets this pointer back and uses it to find the owner in active_.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, owned.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.curl_error);
        // Keeps libcurl from using signals for its timeouts, which do not go with the check
        // threads running beside it.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "varnquery-fetch/" VARNQUERY_VERSION);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_seconds);
        // A stall: less than a byte a second for the whole stall timeout.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings_.stall_timeout_seconds);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, owned.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, owned.get());
        // NOBODY makes this a HEAD request, and the size comes from the answer's Content-Length.
        if (mode_ == Mode::size) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (transfer.offset > 0) {
            // With 1000 bytes held this is "1000-", everything from byte 1000 on. An empty file
            // sends no range and expects a plain 200.
            const std::string range = std::to_string(transfer.offset) + "-";
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()); // copied by libcurl
            transfer.resumed = true;
        }
        curl_multi_add_handle(multi_, easy);
        active_.push_back(std::move(owned));
    }

    // Opens the tile's temporary file for this try, at its end.
    bool open_part(Transfer& transfer, const TileJob& job)
    {
        std::string error;
        if (!make_parent(job.path, error)) {
            give_up(transfer, error);
            return false;
        }
        const std::string part = part_path(job);
        // There is no O_TRUNC, because what an earlier try or run left is the start to resume
        // from. O_NOFOLLOW makes the open fail if the name is a symbolic link, rather than write
        // to the link's target.
        transfer.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        struct stat status {};
        if (transfer.fd < 0 || ::fstat(transfer.fd, &status) != 0 ||
            ::lseek(transfer.fd, 0, SEEK_END) < 0) {
            give_up(transfer, "cannot write " + part + ": " + std::strerror(errno));
            return false;
        }
        transfer.offset = static_cast<std::int64_t>(status.st_size);
        return true;
    }

    // May be called again on a closed transfer: the -1 stops a second close from hitting a
    // descriptor number that has since been given to another file.
    void close_part(Transfer& transfer)
    {
        if (transfer.fd >= 0) {
            ::close(transfer.fd);
            transfer.fd = -1;
        }
    }

    // Used where the bytes held must not be resumed from. The folder goes only if it is empty,
    // since rmdir fails otherwise, and open_part makes it again if the job is restarted.
    void discard_part(Transfer& transfer)
    {
        close_part(transfer);
        const TileJob& job = jobs_[transfer.job];
        (void)std::remove(part_path(job).c_str());
        remove_empty_parent(job.path);
    }

    // Decides what becomes of a try that ended: a final result, a later retry, a fresh start, or
    // the check. The order of the tests matters: our own write error first, then libcurl's code,
    // and the HTTP status only once the exchange itself succeeded.
    void finish(CURL* easy, CURLcode code)
    {
        void* pointer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &pointer);
        curl_multi_remove_handle(multi_, easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // The search is sure to succeed because start adds the handle to multi_ and the transfer
        // to active_ together, and both are removed here.
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](const auto& transfer) { return transfer.get() == pointer; });
        std::unique_ptr<Transfer> owned = std::move(*it);
        active_.erase(it);
        Transfer& transfer = *owned;
        curl_easy_cleanup(easy);
        transfer.easy = nullptr;
        if (!transfer.write_error.empty()) {
            discard_part(transfer);
            give_up(transfer, transfer.write_error);
            return;
        }
        if (code != CURLE_OK) {
            // Connect timeouts and stalls both arrive as CURLE_OPERATION_TIMEDOUT. For the codes
            // in this list the temporary file is closed but kept, so the next try asks only for
            // the rest.
            const bool transient = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_PARTIAL_FILE ||
                                   code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                                   code == CURLE_GOT_NOTHING || code == CURLE_HTTP2 ||
                                   code == CURLE_HTTP2_STREAM;
            const std::string reason =
                transfer.curl_error[0] != '\0' ? transfer.curl_error : curl_easy_strerror(code);
            close_part(transfer);
            if (transient) {
                try_again(std::move(owned), reason);
            } else {
                discard_part(transfer);
                give_up(transfer, reason);
            }
            return;
        }
        // CURLOPT_FAILONERROR is not set, so libcurl reports an HTTP error answer as CURLE_OK and
        // the status has to be judged from here on.
        if (status == 404 || status == 403) {
            discard_part(transfer);
            results_[transfer.job].outcome = TileResult::Outcome::absent;
            report_.absent(jobs_[transfer.job].name);
            return;
        }
        // Taking one off `tries` cancels the one start will add, so the fresh start costs no try.
        // It happens once per job: a second 416 falls through to the general failure below.
        if (status == 416 && !transfer.restarted) {
            // The rest asked for is not there: what is held is not a start
            // of this file. Once more from the start, at once.
            discard_part(transfer);
            transfer.restarted = true;
            --transfer.tries;
            waiting_.push_front(std::move(owned));
            return;
        }
        const std::string http = "HTTP " + std::to_string(status);
        // The body of such an answer was dropped by on_body, so the file still ends where it did
        // before the try and can be resumed.
        if (status >= 500 || status == 408 || status == 429) {
            close_part(transfer);
            try_again(std::move(owned), http);
            return;
        }
        if (status != 200 && status != 206) {
            discard_part(transfer);
            give_up(transfer, http);
            return;
        }
        if (mode_ == Mode::size) {
            results_[transfer.job].outcome = TileResult::Outcome::fetched;
            // Minus one when the answer gave no length.
            results_[transfer.job].bytes = length;
            return;
        }
        complete(std::move(owned));
    }

    // A whole body: checked, then renamed into place.
    // A whole body: written out, then checked beside the transfers.
    void complete(std::unique_ptr<Transfer> owned)
    {
        Transfer& transfer = *owned;
        // The bytes are forced to disk before the rename, so that a crash cannot leave the real
        // name on a file whose content was not yet stored. Write errors the system held back can
        // also show up here.
        if (::fsync(transfer.fd) != 0) {
            const std::string reason = std::string("cannot write: ") + std::strerror(errno);
            discard_part(transfer);
            give_up(transfer, reason);
            return;
        }
        // The check opens the file by its path, so this descriptor is no longer needed, even if
        // the transfer has to queue.
        close_part(transfer);
        to_check_.push_back(std::move(owned));
        start_checks();
    }

    // Checks run on threads of their own, at most max_checks_ at once (each
    // inflates into a tile's memory), so that transfers go on meanwhile.
    void start_checks()
    {
        while (checking_.size() < max_checks_ && !to_check_.empty()) {
            std::unique_ptr<Transfer> owned = std::move(to_check_.front());
            to_check_.pop_front();
            const TileJob& job = jobs_[owned->job];
            // Captures just the job, which belongs to the caller's vector and outlives the Engine,
            // so the check does not depend on the Transfer moving between containers.
            const auto check = [&job] {
                return check_downloaded_tile(job.kind, part_path(job), job.cell);
            };
            std::future<std::string> problem;
            try {
                problem = std::async(std::launch::async, check);
            } catch (const std::system_error&) {
                // No thread for it now: checked here instead.
                std::promise<std::string> done;
                // The result is wrapped in a ready future, so collect_checks treats both cases
                // alike.
                done.set_value(check());
                problem = done.get_future();
            }
            checking_.push_back({std::move(owned), std::move(problem)});
        }
    }

    // Looks at each running check without waiting for it. The entry is erased before `checked`
    // runs, and `checked` may refill waiting_ but leaves checking_ alone, so the iterator holds.
    // The freed places are filled at the end.
    void collect_checks()
    {
        for (auto it = checking_.begin(); it != checking_.end();) {
            if (it->problem.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++it;
                continue;
            }
            std::unique_ptr<Transfer> owned = std::move(it->transfer);
            const std::string problem = it->problem.get();
            it = checking_.erase(it);
            checked(std::move(owned), problem);
        }
        start_checks();
    }

    // Renamed into place once its check passed.
    void checked(std::unique_ptr<Transfer> owned, const std::string& problem)
    {
        Transfer& transfer = *owned;
        const TileJob& job = jobs_[transfer.job];
        const std::string part = part_path(job);
        if (!problem.empty()) {
            discard_part(transfer);
            // Only a file pieced together by a resume gets a second chance, and only once. One
            // that was fetched in a single piece and fails its check is given up, as the same
            // bytes would probably come again.
            if (transfer.resumed && !transfer.restarted) {
                // The start may have come from another version of the file.
                transfer.restarted = true;
                --transfer.tries;
                waiting_.push_front(std::move(owned));
                return;
            }
            give_up(transfer, "the file came, but " + problem);
            return;
        }
        // On POSIX, rename replaces an existing file in one step, so a reader sees the old tile or
        // the whole new one.
        if (std::rename(part.c_str(), job.path.c_str()) != 0) {
            const std::string reason =
                "cannot rename it into place: " + std::string(std::strerror(errno));
            discard_part(transfer);
            give_up(transfer, reason);
            return;
        }
        struct stat status {};
        const std::int64_t size =
            ::stat(job.path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
        results_[transfer.job].outcome = TileResult::Outcome::fetched;
        results_[transfer.job].bytes = size;
        report_.fetched(job.shown, size);
    }

    // Queues the transfer for another try, or gives up once `tries` have been started. The pause
    // holds back this job alone; its slot is free for others meanwhile.
    void try_again(std::unique_ptr<Transfer> owned, const std::string& reason)
    {
        Transfer& transfer = *owned;
        if (transfer.tries >= settings_.tries) {
            give_up(transfer, reason + ", after " + std::to_string(transfer.tries) + " tries");
            return;
        }
        // With a first pause of 0.5 seconds and 4 tries, the pauses are 0.5, 1 and 2 seconds, and
        // the fourth failure is final.
        const double pause = settings_.first_pause_seconds * std::pow(2.0, transfer.tries - 1);
        transfer.ready_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(pause));
        report_.retrying(jobs_[transfer.job].name, reason, pause);
        waiting_.push_back(std::move(owned));
    }

    // Records a final failure; the caller still owns the transfer and lets it go afterwards.
    // Callers that must not leave the partial file call discard_part first.
    void give_up(Transfer& transfer, const std::string& reason)
    {
        close_part(transfer);
        // What came stays for a later run to resume; an empty file is no start.
        struct stat status {};
        const std::string part = part_path(jobs_[transfer.job]);
        if (mode_ == Mode::download && ::stat(part.c_str(), &status) == 0 && status.st_size == 0) {
            discard_part(transfer);
        }
        results_[transfer.job].outcome = TileResult::Outcome::failed;
        results_[transfer.job].reason = reason;
        // A missing size is reported as a warning, though the outcome is still `failed` and
        // `bytes` keeps its default of -1.
        if (mode_ == Mode::download) {
            report_.failed(jobs_[transfer.job].name, reason);
        } else {
            report_.warning(jobs_[transfer.job].name + ": no size from the source: " + reason);
        }
    }

    Mode mode_;
    const std::vector<TileJob>& jobs_;
    const TransferSettings& settings_;
    Report& report_;
    std::vector<TileResult> results_;
    CURLM* multi_ = nullptr;
    // Retries join at the back with a due time, and fresh starts at the front.
    std::deque<std::unique_ptr<Transfer>> waiting_;
    // Exactly the transfers whose handles are in multi_; its size is what settings.jobs limits.
    std::vector<std::unique_ptr<Transfer>> active_;
    // A transfer kept beside the future of its check; an empty string from that future means the
    // file passed.
    struct Checking {
        std::unique_ptr<Transfer> transfer;
        std::future<std::string> problem;
    };
    std::size_t max_checks_ = 1;
    std::deque<std::unique_ptr<Transfer>> to_check_; // whole, waiting for a check
    // A future from std::async waits for its thread when destroyed, so no check outlives the
    // Engine.
    std::vector<Checking> checking_;
};

} // namespace

std::vector<TileResult> download_tiles(const std::vector<TileJob>& jobs,
                                       const TransferSettings& settings, Report& report)
{
    report.start(jobs.size());
    return Engine(Mode::download, jobs, settings, report).run();
}

std::vector<TileResult> ask_sizes(const std::vector<TileJob>& jobs,
                                  const TransferSettings& settings, Report& report)
{
    return Engine(Mode::size, jobs, settings, report).run();
}

} // namespace varnquery::fetch
