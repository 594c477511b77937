// The daemon's records: the launches it followed, the log of what hosts
// sent, and the top-level windows it watches. The pump writes them; tests
// read copies from any thread. A long-running daemon keeps only the latest
// ended launches and no log.
#include "dorvd_int.h"

#include <set>

std::mutex dorvdRecordsMutex;
std::vector<DorvdFollowed> dorvdLaunches;

namespace {

std::vector<DorvdLogEntry> log_;   // what hosts sent, in arrival order
std::set<Window> watched_;         // top-level windows selected at their creation

} // namespace

int dorvd_latest_launch(Window w)
{
    for (size_t i = dorvdLaunches.size(); i-- > 0;)
        if (dorvdLaunches[i].rec.window == w)
            return static_cast<int>(i);
    return -1;
}

// A few ended launches are worth keeping even when records are not: a host
// may still be forwarding a signal when its command ends. It waits for the
// deletion of _KAV_DORV_SIG before it can see the exit message, so the
// window must stay known.
void dorvd_forget_finished(size_t keep)
{
    size_t finished = 0;
    for (const DorvdFollowed &l : dorvdLaunches)
        if (!l.rec.running)
            finished++;
    for (auto it = dorvdLaunches.begin(); it != dorvdLaunches.end() && finished > keep;) {
        if (!it->rec.running) {
            it = dorvdLaunches.erase(it);
            finished--;
        } else {
            ++it;
        }
    }
}

void dorvd_log_add(Window w, const char *what)
{
    if (!dorvdConn.options.keepRecords)
        return;
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    // A string list arrives as a deletion and one write (a few for a very
    // large list); one entry per property is what matters.
    if (!log_.empty() && log_.back().window == w && log_.back().what == what)
        return;
    log_.push_back(DorvdLogEntry{w, what});
}

void dorvd_set_watched(Window w, bool watched)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    if (watched)
        watched_.insert(w);
    else
        watched_.erase(w);
}

int dorvd_launch_count()
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    return static_cast<int>(dorvdLaunches.size());
}

bool dorvd_get_launch(int index, DorvdLaunch *out)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    if (index < 0 || static_cast<size_t>(index) >= dorvdLaunches.size())
        return false;
    *out = dorvdLaunches[static_cast<size_t>(index)].rec;
    return true;
}

bool dorvd_find_launch(Window w, DorvdLaunch *out)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    int index = dorvd_latest_launch(w);
    if (index < 0)
        return false;
    *out = dorvdLaunches[static_cast<size_t>(index)].rec;
    return true;
}

std::vector<DorvdLogEntry> dorvd_log()
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    return log_;
}

std::vector<std::string> dorvd_log_for(Window w)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    std::vector<std::string> out;
    for (const DorvdLogEntry &e : log_)
        if (e.window == w && (out.empty() || out.back() != e.what))
            out.push_back(e.what);
    return out;
}

void dorvd_clear_records()
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    // Running commands stay followed; ended ones hold no descriptor.
    dorvd_forget_finished(0);
    log_.clear();
}

void dorvd_forget_watched()
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    watched_.clear();
}

bool dorvd_watching(Window w)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    return watched_.count(w) != 0;
}
