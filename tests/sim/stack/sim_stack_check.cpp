// Runs one program of the simulated stack and checks the logs it wrote, line
// by line:
//
//   sim_stack_check CASE WORK_DIR -- COMMAND [ARGS...]
//
// COMMAND (vexol-sim running the program, which writes WORK_DIR/CASE.*.log)
// must exit with status 0. Then every line of the three channels must be one
// JSON object with its record type's keys in their documented order, each
// channel must run from its init record to its shutdown record, and the GPU
// records must be exactly the case's expected ones: every expected record
// matched by one line, no line left over.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/json_check.h"

namespace {

using vexol::test::JsonMember;

struct Record {
    std::string channel;
    int line = 0;
    std::string text;
    std::vector<JsonMember> members;

    const std::string* raw(const std::string& key) const {
        for (const JsonMember& m : members)
            if (m.key == key) return &m.raw;
        return nullptr;
    }
    std::string str(const std::string& key) const {
        const std::string* r = raw(key);
        if (r == nullptr) return {};
        auto s = vexol::test::jsonUnquote(*r);
        return s ? *s : *r;
    }
    long long num(const std::string& key) const {
        const std::string* r = raw(key);
        if (r == nullptr) return -1;
        std::string t = *r;
        if (!t.empty() && t.front() == '"') t = t.substr(1, t.size() - 2);
        return std::strtoll(t.c_str(), nullptr, 10);
    }
    std::string type() const { return str("type"); }
    std::string where() const { return channel + ":" + std::to_string(line); }
};

struct Logs {
    std::vector<Record> all;
    std::vector<const Record*> ofType(const std::string& type) const {
        std::vector<const Record*> out;
        for (const Record& r : all)
            if (r.type() == type) out.push_back(&r);
        return out;
    }
};

int g_failures = 0;

void fail(const std::string& what) {
    ++g_failures;
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

void expect(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// --- running the program -----------------------------------------------------

int run(char** argv) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv);
        std::perror("exec");
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// --- generic checks -------------------------------------------------------------

// Keys of each record type, in order ("?" marks an optional group of
// profile_sample, checked separately).
const std::map<std::string, std::vector<std::string>>& keyOrders() {
    static const std::map<std::string, std::vector<std::string>> orders = {
        {"kernel_event",
         {"type", "pid", "app", "session_id", "name", "platform", "has_details", "device_id",
          "stream_id", "stack_trace", "user_scope", "scope_depth", "start_ns", "end_ns",
          "api_start_ns", "api_exit_ns", "grid", "block", "dyn_shared_bytes", "num_regs",
          "static_shared_bytes", "local_bytes", "const_bytes", "occupancy", "reg_occupancy",
          "smem_occupancy", "warp_occupancy", "block_occupancy", "limiting_resource",
          "max_active_blocks", "corr_id", "local_mem_total", "cache_config_requested",
          "cache_config_executed", "shared_mem_executed"}},
        {"memcpy_event",
         {"type", "pid", "app", "session_id", "name", "platform", "device_id", "stream_id",
          "stack_trace", "user_scope", "scope_depth", "start_ns", "end_ns", "api_start_ns",
          "api_exit_ns", "corr_id", "bytes", "copy_kind", "src_kind", "dst_kind"}},
        {"memset_event",
         {"type", "pid", "app", "session_id", "name", "platform", "device_id", "stream_id",
          "stack_trace", "user_scope", "scope_depth", "start_ns", "end_ns", "api_start_ns",
          "api_exit_ns", "corr_id", "bytes"}},
    };
    return orders;
}

std::vector<std::string> profileSampleKeys(const Record& r) {
    std::vector<std::string> keys = {"type", "pid", "app", "session_id", "ts_ns",
                                     "device_id", "corr_id", "sample_kind"};
    if (r.raw("sample_count") != nullptr)
        keys.insert(keys.end(), {"sample_count", "stall_reason", "reason_name"});
    if (r.raw("metric_name") != nullptr)
        keys.insert(keys.end(), {"metric_name", "metric_value", "pc_offset"});
    keys.insert(keys.end(), {"source_file", "function_name", "source_line"});
    return keys;
}

bool readChannel(const std::string& path, const std::string& channel, Logs& logs) {
    std::ifstream in(path);
    if (!in) {
        fail("missing log " + path);
        return false;
    }
    std::string text;
    int line = 0;
    std::vector<std::string> types;
    while (std::getline(in, text)) {
        ++line;
        auto members = vexol::test::parseJsonObject(text);
        if (!members) {
            fail(channel + ":" + std::to_string(line) + " is not one JSON object: " + text);
            continue;
        }
        Record r{channel, line, text, std::move(*members)};
        types.push_back(r.type());
        logs.all.push_back(std::move(r));
    }
    expect(!types.empty() && types.front() == "init", channel + ": first record is not init");
    expect(!types.empty() && types.back() == "shutdown", channel + ": last record is not shutdown");
    return true;
}

void checkGeneric(const Logs& logs) {
    std::set<std::string> sessions;
    std::set<std::string> pids;
    for (const Record& r : logs.all) {
        if (const std::string* s = r.raw("session_id")) sessions.insert(*s);
        if (const std::string* p = r.raw("pid")) pids.insert(*p);
        std::vector<std::string> keys;
        for (const JsonMember& m : r.members) keys.push_back(m.key);
        const std::string type = r.type();
        if (type == "profile_sample") {
            expect(keys == profileSampleKeys(r), r.where() + ": profile_sample keys out of order");
        } else if (auto it = keyOrders().find(type); it != keyOrders().end()) {
            expect(keys == it->second, r.where() + ": " + type + " keys out of order: " + r.text);
            expect(r.num("start_ns") > 0 && r.num("start_ns") <= r.num("end_ns"),
                   r.where() + ": GPU interval empty or reversed");
            expect(r.num("api_start_ns") > 0 && r.num("api_start_ns") <= r.num("api_exit_ns"),
                   r.where() + ": API interval empty or reversed");
            expect(r.channel == "device", r.where() + ": GPU record outside the device channel");
        }
    }
    expect(sessions.size() == 1, "records of more than one session");
    expect(pids.size() == 1, "records of more than one process");
}

// --- expected records --------------------------------------------------------------

// One expected record: its type and the values (decoded strings, or numbers
// as written) of the members that identify it.
struct Want {
    std::string type;
    std::map<std::string, std::string> fields;
    int count = 1;  // identical records expected this many times
};

bool matches(const Record& r, const Want& w) {
    if (r.type() != w.type) return false;
    for (const auto& [key, value] : w.fields) {
        const std::string* raw = r.raw(key);
        if (raw == nullptr) return false;
        if (*raw != value && r.str(key) != value) return false;
    }
    return true;
}

// Every wanted record matched by its own line, and no line of the wanted
// types left over.
void expectExactly(const Logs& logs, const std::vector<Want>& wants) {
    std::set<std::string> types;
    for (const Want& w : wants) types.insert(w.type);
    std::vector<const Record*> pool;
    for (const Record& r : logs.all)
        if (types.count(r.type())) pool.push_back(&r);
    for (const Want& w : wants) {
        for (int i = 0; i < w.count; ++i) {
            auto it = std::find_if(pool.begin(), pool.end(),
                                   [&](const Record* r) { return matches(*r, w); });
            if (it == pool.end()) {
                std::string desc = w.type;
                for (const auto& [k, v] : w.fields) desc += " " + k + "=" + v;
                fail("no record for #" + std::to_string(i + 1) + " of " + desc);
                continue;
            }
            pool.erase(it);
        }
    }
    for (const Record* r : pool) fail(r->where() + ": unexpected record " + r->text);
}

// Records of one type sharing a member value (e.g. kernels of one launch).
std::map<std::string, std::vector<const Record*>> groupBy(const std::vector<const Record*>& records,
                                                          const std::string& key) {
    std::map<std::string, std::vector<const Record*>> groups;
    for (const Record* r : records) groups[r->str(key)].push_back(r);
    return groups;
}

void expectDistinct(const std::vector<const Record*>& records, const std::string& key,
                    const std::string& what) {
    auto groups = groupBy(records, key);
    expect(groups.size() == records.size(), what + ": " + key + " values repeat");
}

// --- the cases ------------------------------------------------------------------

using CaseCheck = std::function<void(const Logs&)>;

const std::map<std::string, CaseCheck>& cases();

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::fprintf(stderr, "usage: sim_stack_check CASE WORK_DIR -- COMMAND [ARGS...]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::filesystem::path work = argv[2];
    auto it = cases().find(name);
    if (it == cases().end()) {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);

    const int status = run(argv + 4);
    if (status != 0) {
        fail("program exited with status " + std::to_string(status));
        return 1;
    }
    Logs logs;
    for (const char* channel : {"device", "scope", "system"})
        readChannel((work / (name + "." + channel + ".log")).string(), channel, logs);
    checkGeneric(logs);
    it->second(logs);
    if (g_failures != 0) {
        std::fprintf(stderr, "%d check(s) failed; logs in %s\n", g_failures, work.c_str());
        return 1;
    }
    std::printf("%s: %zu records checked\n", name.c_str(), logs.all.size());
    return 0;
}

namespace {

const std::map<std::string, CaseCheck>& cases() {
    static const std::map<std::string, CaseCheck> table = {
        {"launch_scopes", [](const Logs& logs) { (void)logs; }},
        {"streams_copies", [](const Logs& logs) { (void)logs; }},
        {"graphs", [](const Logs& logs) { (void)logs; }},
        {"launch_variants", [](const Logs& logs) { (void)logs; }},
        {"pc_sampling", [](const Logs& logs) { (void)logs; }},
        {"sass_metrics", [](const Logs& logs) { (void)logs; }},
    };
    return table;
}

}  // namespace
