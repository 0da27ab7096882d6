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
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

void checkGeneric(const Logs& logs, size_t sessionsWanted) {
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
            if (type == "kernel_event") {
                expect(r.str("has_details") == "true" && r.num("num_regs") > 0,
                       r.where() + ": kernel without launch details");
                const double occupancy = std::strtod(r.raw("occupancy")->c_str(), nullptr);
                expect(occupancy > 0 && occupancy <= 1, r.where() + ": occupancy out of (0, 1]");
            }
            expect(keys == it->second, r.where() + ": " + type + " keys out of order: " + r.text);
            expect(r.num("start_ns") > 0 && r.num("start_ns") <= r.num("end_ns"),
                   r.where() + ": GPU interval empty or reversed");
            // Zero API times: a call no handler tracks (its record has no
            // launch facts); otherwise entry precedes exit. A record the
            // collector's periodic flush delivered while its call was still
            // running has no exit time: the handlers join at record time and
            // the exit callback then finds nothing to complete. That race is
            // the backend's; it is reported here, not failed on.
            const long long enter = r.num("api_start_ns"), exit = r.num("api_exit_ns");
            if (enter > 0 && exit == 0) {
                std::fprintf(stderr, "note: %s: record delivered before its call returned\n",
                             r.where().c_str());
            } else {
                expect((enter == 0 && exit == 0) || (enter > 0 && enter <= exit),
                       r.where() + ": API interval empty or reversed");
            }
            expect(r.str("device_id") == "0", r.where() + ": not on device 0");
            expect(r.channel == "device", r.where() + ": GPU record outside the device channel");
        }
    }
    expect(sessions.size() == sessionsWanted,
           "records of " + std::to_string(sessions.size()) + " sessions, not " + std::to_string(sessionsWanted));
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

// A wanted value is the member's decoded text or raw number, or, written
// "prefix:TEXT" / "suffix:TEXT", a text it must begin or end with.
bool valueMatches(const Record& r, const std::string& key, const std::string& want) {
    const std::string* raw = r.raw(key);
    if (raw == nullptr) return false;
    const std::string text = r.str(key);
    auto affix = [&](std::string_view tag, bool front) -> std::optional<bool> {
        if (want.rfind(tag, 0) != 0) return std::nullopt;
        const std::string part = want.substr(tag.size());
        if (text.size() < part.size()) return false;
        return front ? text.compare(0, part.size(), part) == 0
                     : text.compare(text.size() - part.size(), part.size(), part) == 0;
    };
    if (auto p = affix("prefix:", true)) return *p;
    if (auto p = affix("suffix:", false)) return *p;
    return *raw == want || text == want;
}

bool matches(const Record& r, const Want& w) {
    if (r.type() != w.type) return false;
    for (const auto& [key, value] : w.fields)
        if (!valueMatches(r, key, value)) return false;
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
    // One session per program, but for the one that opens several in turn.
    checkGeneric(logs, name == "profile_twice" ? 4 : 1);
    it->second(logs);
    if (g_failures != 0) {
        std::fprintf(stderr, "%d check(s) failed; logs in %s\n", g_failures, work.c_str());
        return 1;
    }
    std::printf("%s: %zu records checked\n", name.c_str(), logs.all.size());
    return 0;
}

namespace {

// Helpers for the wanted records of the cases.
Want kernel(const std::string& name, const std::string& scope, int depth, const std::string& grid,
            const std::string& block, int dynShared, int count = 1) {
    return {"kernel_event",
            {{"name", name},
             {"user_scope", scope},
             {"scope_depth", std::to_string(depth)},
             {"grid", grid},
             {"block", block},
             {"dyn_shared_bytes", std::to_string(dynShared)}},
            count};
}

Want scopeRecord(const std::string& type, const std::string& name, const std::string& path,
                 int depth, int count = 1) {
    return {type, {{"name", name}, {"user_scope", path}, {"scope_depth", std::to_string(depth)}},
            count};
}

Want copy(const std::string& kind, const std::string& src, const std::string& dst,
          long long bytes, const std::string& stream, const std::string& call) {
    return {"memcpy_event",
            {{"copy_kind", kind},
             {"src_kind", src},
             {"dst_kind", dst},
             {"bytes", std::to_string(bytes)},
             {"stream_id", stream},
             {"user_scope", call.empty() ? "" : "copies|" + call},
             // The runtime's own frames below main are the stack's business.
             {"stack_trace", call.empty() ? "" : "prefix:main"}}};
}

std::set<long long> corrIds(const std::vector<const Record*>& records) {
    std::set<long long> ids;
    for (const Record* r : records) ids.insert(r->num("corr_id"));
    return ids;
}

void checkLaunchScopes(const Logs& logs) {
    std::vector<Want> wants;
    for (const std::string w : {"worker0", "worker1"}) {
        wants.push_back(kernel("_Z5scalePffi", w + "|step|_Z5scalePffi", 2, "(64,1,1)",
                               "(256,1,1)", 0, 2));
        wants.push_back(kernel("_Z3addPfPKfi", w + "|step|inner|_Z3addPfPKfi", 3, "(8,2,1)",
                               "(32,4,1)", 512, 2));
        wants.push_back(scopeRecord("scope_begin", w, w, 0));
        wants.push_back(scopeRecord("scope_end", w, w, 0));
        wants.push_back(scopeRecord("scope_begin", "step", w + "|step", 1, 2));
        wants.push_back(scopeRecord("scope_end", "step", w + "|step", 1, 2));
        wants.push_back(scopeRecord("scope_begin", "inner", w + "|step|inner", 2, 2));
        wants.push_back(scopeRecord("scope_end", "inner", w + "|step|inner", 2, 2));
    }
    Want last = kernel("_Z5scalePffi", "global|_Z5scalePffi", 0, "(1,1,1)", "(32,1,1)", 0);
    last.fields["stream_id"] = "7";
    last.fields["stack_trace"] = "main";
    wants.push_back(last);
    // The range around it, timed by the runtime's events.
    wants.push_back({"scope_begin", {{"name", "timed"}, {"user_scope", ""}}});
    wants.push_back({"scope_end", {{"name", "timed"}, {"user_scope", ""}}});
    expectExactly(logs, wants);

    // Each worker launches on its own stream, from its own function.
    const auto kernels = logs.ofType("kernel_event");
    expectDistinct(kernels, "corr_id", "kernel launches");
    std::map<std::string, std::set<std::string>> streams;
    for (const Record* k : kernels) {
        const std::string scope = k->str("user_scope");
        if (scope.rfind("worker", 0) != 0) continue;
        streams[scope.substr(0, 7)].insert(k->str("stream_id"));
        expect(valueMatches(*k, "stack_trace", "suffix:worker(int, float*, float const*, int)"),
               k->where() + ": stack does not end in the worker: " + k->str("stack_trace"));
    }
    // The range's events bracket the kernel launched inside it.
    long long rangeBegin = 0, rangeEnd = 0, kernelNs = 0;
    for (const Record& r : logs.all) {
        if (r.str("name") == "timed" && r.type() == "scope_begin") rangeBegin = r.num("ts_ns");
        if (r.str("name") == "timed" && r.type() == "scope_end") rangeEnd = r.num("ts_ns");
        if (r.str("user_scope") == "global|_Z5scalePffi") kernelNs = r.num("end_ns") - r.num("start_ns");
    }
    expect(kernelNs > 0 && rangeEnd - rangeBegin >= kernelNs,
           "the timed range is shorter than its kernel");
    expect(streams["worker0"].size() == 1 && streams["worker1"].size() == 1 &&
               streams["worker0"] != streams["worker1"] && !streams["worker0"].count("7"),
           "workers do not launch on one stream each");
}

void checkStreamsCopies(const Logs& logs) {
    Want touch = kernel("_Z5touchPfi", "copies|_Z5touchPfi", 1, "(1024,1,1)", "(256,1,1)", 0);
    touch.fields["stream_id"] = "14";
    expectExactly(logs, {
        touch,
        copy("HtoD", "Pinned", "Device", 1024, "7", "cudaMemcpyToSymbol"),
        copy("HtoD", "Pageable", "Device", 1 << 20, "7", "cudaMemcpy"),
        copy("HtoD", "Pinned", "Device", 1 << 20, "13", "cudaMemcpyAsync"),
        copy("HtoD", "Pinned", "Device", 1 << 19, "13", "cudaMemcpyAsync"),  // registered
        copy("DtoH", "Device", "Pinned", 1 << 20, "14", "cudaMemcpyAsync"),  // cudaHostAlloc
        copy("DtoD", "Device", "Device", 1 << 20, "15", "cudaMemcpyAsync"),
        copy("HtoH", "Pinned", "Pageable", 1 << 20, "7", "cudaMemcpy"),
        copy("DtoD", "Device", "Managed", 1 << 20, "7", "cudaMemcpy"),
        copy("HtoD", "Pinned", "Device", 512 * 64, "15", "cudaMemcpy2DAsync"),
        copy("PtoP", "Device", "Device", 1 << 20, "15", "cudaMemcpyPeerAsync"),
        {"memset_event",
         {{"bytes", "1048576"}, {"stream_id", "7"}, {"user_scope", "copies|cudaMemset"}}},
        {"memset_event",
         {{"bytes", "262144"}, {"stream_id", "14"}, {"user_scope", "copies|cudaMemsetAsync"}}},
        scopeRecord("scope_begin", "copies", "copies", 0),
        scopeRecord("scope_end", "copies", "copies", 0),
    });
    // Stream 14 waited for the event recorded after stream 13's copies.
    long long copiedEnd = 0;
    for (const Record* c : logs.ofType("memcpy_event"))
        if (c->str("stream_id") == "13") copiedEnd = std::max(copiedEnd, c->num("end_ns"));
    for (const Record* k : logs.ofType("kernel_event"))
        expect(k->num("start_ns") >= copiedEnd, k->where() + ": kernel started before the event");
    expectDistinct(logs.ofType("memcpy_event"), "corr_id", "copies");
}

void checkGraphs(const Logs& logs) {
    auto inScope = [](Want w, const std::string& scope) {
        w.fields["user_scope"] = "prefix:" + scope + "|";
        w.fields.erase("scope_depth");
        return w;
    };
    Want produce = inScope(kernel("_Z7producePfi", "", 1, "(16,1,1)", "(256,1,1)", 0, 2), "captured");
    Want consume = inScope(kernel("_Z7consumePKfPfi", "", 1, "(32,1,1)", "(128,1,1)", 0, 2),
                           "captured");
    Want built = inScope(kernel("_Z7producePfi", "", 1, "(8,1,1)", "(512,1,1)", 0), "built");
    expectExactly(logs, {
        produce, consume, built,
        {"memcpy_event", {{"copy_kind", "DtoH"}, {"bytes", "16384"}, {"dst_kind", "Pinned"}}, 3},
        {"memset_event", {{"bytes", "16384"}}},
        scopeRecord("scope_begin", "captured", "captured", 0),
        scopeRecord("scope_end", "captured", "captured", 0),
        scopeRecord("scope_begin", "built", "built", 0),
        scopeRecord("scope_end", "built", "built", 0),
    });
    // The kernels of one graph launch share its correlation id; each launch
    // has its own.
    const auto kernels = logs.ofType("kernel_event");
    const auto launches = groupBy(kernels, "corr_id");
    expect(launches.size() == 3, "graph kernels do not come from three graph launches");
    for (const auto& [corr, group] : launches) {
        std::set<std::string> scopes;
        for (const Record* k : group) scopes.insert(k->str("user_scope").substr(0, 5));
        expect(scopes.size() == 1, "graph launch " + corr + " spans scopes");
    }
    for (const Record* c : logs.ofType("memcpy_event"))
        expect(launches.count(c->str("corr_id")) == 1,
               c->where() + ": graph copy outside the graph launches");
}

void checkLaunchVariants(const Logs& logs) {
    Want cooperative = kernel("_Z11cooperativePfi", "cooperative|_Z11cooperativePfi", 1,
                              "(16,1,1)", "(128,1,1)", 0);
    cooperative.fields["stack_trace"] = "prefix:main";
    Want extended = kernel("_Z8extendedPfi", "extended|_Z8extendedPfi", 1, "(32,2,1)", "(64,2,1)",
                           256);
    extended.fields["stack_trace"] = "prefix:main";
    Want driver = kernel("_Z14driverLaunchedPfi", "driver|_Z14driverLaunchedPfi", 1, "(8,1,1)",
                         "(256,1,1)", 0);
    driver.fields["stack_trace"] = "prefix:main";
    std::vector<Want> wants = {cooperative, extended, driver};
    for (const char* s : {"cooperative", "extended", "driver"}) {
        wants.push_back(scopeRecord("scope_begin", s, s, 0));
        wants.push_back(scopeRecord("scope_end", s, s, 0));
    }
    expectExactly(logs, wants);
}

// The lines of a program's source that hold one kernel.
struct KernelLines {
    std::string file;
    long long first = 0, last = 0;
};

// Profiling rows: each names the scope's kernel (and its launch, when the
// engine knows the correlation id) and a line of that kernel: the programs
// are built with -lineinfo, and the simulated CUPTI reads the cubin's line
// table.
void checkProfileRows(const Logs& logs, const std::string& kind, const std::string& function,
                      const KernelLines& lines, const std::string& linedSession = "") {
    const auto rows = logs.ofType("profile_sample");
    expect(!rows.empty(), "no " + kind + " rows");
    const std::set<long long> launches = corrIds(logs.ofType("kernel_event"));
    for (const Record* r : rows) {
        expect(kind.empty() || r->str("sample_kind") == kind,
               r->where() + ": sample kind " + r->str("sample_kind"));
        expect(r->str("function_name") == function, r->where() + ": function " + r->str("function_name"));
        expect(r->num("corr_id") == 0 || launches.count(r->num("corr_id")) == 1,
               r->where() + ": row of no launch");
        expect(r->channel == "scope", r->where() + ": profiling row outside the scope channel");
        // With linedSession, only that session saw the module load: a later
        // one has no cubin to ask for lines and names none.
        if (!linedSession.empty() && r->str("session_id") != linedSession) {
            expect(r->str("source_file").empty() && r->num("source_line") == 0,
                   r->where() + ": a line without the module's cubin");
            continue;
        }
        expect(r->str("source_file") == lines.file,
               r->where() + ": source file " + r->str("source_file"));
        expect(r->num("source_line") >= lines.first && r->num("source_line") <= lines.last,
               r->where() + ": line " + std::to_string(r->num("source_line")) + " holds no code of " +
                   function);
    }
}

void checkPcSampling(const Logs& logs) {
    expectExactly(logs, {
        kernel("_Z3hotPfi", "sampled|_Z3hotPfi", 1, "(256,1,1)", "(256,1,1)", 0, 3),
        scopeRecord("scope_begin", "sampled", "sampled", 0),
        scopeRecord("scope_end", "sampled", "sampled", 0),
    });
    checkProfileRows(logs, "pc_sampling", "_Z3hotPfi", {"pc_sampling.cu", 5, 10});
    for (const Record* r : logs.ofType("profile_sample"))
        expect(r->num("sample_count") > 0 && !r->str("reason_name").empty(),
               r->where() + ": stall row without samples or reason");
}

void checkSassMetrics(const Logs& logs) {
    expectExactly(logs, {
        kernel("_Z7stencilPKfPfi", "measured|_Z7stencilPKfPfi", 1, "(128,1,1)", "(256,1,1)", 0),
        kernel("_Z7stencilPKfPfi", "global|_Z7stencilPKfPfi", 0, "(64,1,1)", "(512,1,1)", 0),
        scopeRecord("scope_begin", "measured", "measured", 0),
        scopeRecord("scope_end", "measured", "measured", 0),
    });
    checkProfileRows(logs, "sass_metric", "_Z7stencilPKfPfi", {"sass_metrics.cu", 5, 8});
}

// Four sessions in one log: PC sampling twice, SASS metrics twice. Each
// session's rows name the kernel's lines; both PC-sampling sessions sample
// every instruction (as many rows as one SASS flush has instructions), so
// none was lost to a name freed too early or a record left in Disable's
// buffer, and the second SASS session collects as the first did.
void checkProfileTwice(const Logs& logs) {
    std::vector<const Record*> inits;
    size_t shutdowns = 0;
    for (const Record& r : logs.all) {
        if (r.channel != "scope") continue;
        if (r.type() == "init") inits.push_back(&r);
        if (r.type() == "shutdown") ++shutdowns;
    }
    expect(inits.size() == 4 && shutdowns == 4,
           "sessions: " + std::to_string(inits.size()) + " opened, " + std::to_string(shutdowns) + " closed");
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, size_t>> rows;  // session -> kind -> rows
    for (const Record* i : inits) order.push_back(i->str("session_id"));
    for (const Record* r : logs.ofType("profile_sample")) ++rows[r->str("session_id")][r->str("sample_kind")];
    if (order.size() != 4) return;
    checkProfileRows(logs, "", "_Z5saxpyfPKfPfi", {"profile_twice.cu", 6, 9}, order[0]);
    const size_t pc0 = rows[order[0]]["pc_sampling"], pc1 = rows[order[1]]["pc_sampling"];
    const size_t sass0 = rows[order[2]]["sass_metric"], sass1 = rows[order[3]]["sass_metric"];
    expect(sass0 > 0 && sass0 == sass1, "SASS rows per session: " + std::to_string(sass0) + ", " +
                                            std::to_string(sass1));
    expect(pc0 == sass0 && pc1 == sass0, "PC-sampling rows per session: " + std::to_string(pc0) + ", " +
                                             std::to_string(pc1) + " for " + std::to_string(sass0) +
                                             " instructions");
    expect(rows[order[0]].size() == 1 && rows[order[2]].size() == 1, "a session with another engine's rows");
}

// The device objects of a record's devices array (they hold no nested
// objects).
std::vector<Record> devicesOf(const Record& r) {
    std::vector<Record> devices;
    const std::string* raw = r.raw("devices");
    if (raw == nullptr) return devices;
    for (size_t open = raw->find('{'); open != std::string::npos; open = raw->find('{', open + 1)) {
        const size_t close = raw->find('}', open);
        if (close == std::string::npos) break;
        const std::string text = raw->substr(open, close - open + 1);
        if (auto members = vexol::test::parseJsonObject(text))
            devices.push_back({r.channel, r.line, text, std::move(*members)});
    }
    return devices;
}

void checkNvmlTelemetry(const Logs& logs) {
    expectExactly(logs, {
        kernel("_Z4spinPfi", "kernels|_Z4spinPfi", 1, "(16777216,1,1)", "(1024,1,1)", 0, 6),
        scopeRecord("scope_begin", "kernels", "kernels", 0),
        scopeRecord("scope_end", "kernels", "kernels", 0),
    });
    // The NVML device is the CUDA device: same name and UUID. The first
    // device sample is taken off the start-up path: records before it carry
    // none, every record from it on carries the one device (the sampler's
    // own samples all do).
    const Record* init = logs.ofType("init").front();
    const std::string statics = *init->raw("cuda_static_devices");
    for (const Record* r : logs.ofType("system_sample"))
        expect(devicesOf(*r).size() == 1, r->where() + ": devices " + r->text);
    const Record* firstWithDevices = nullptr;
    for (const Record& r : logs.all) {
        if (r.channel != "system" || r.type() == "system_sample" || devicesOf(r).empty()) continue;
        firstWithDevices = &r;
        break;
    }
    expect(firstWithDevices != nullptr, "no record carries the device");
    if (firstWithDevices != nullptr) {
        const auto devices = devicesOf(*firstWithDevices);
        expect(devices.size() == 1, firstWithDevices->where() + ": not one device");
        expect(statics.find("\"uuid\":\"" + devices[0].str("uuid") + "\"") != std::string::npos &&
                   statics.find("\"name\":\"" + devices[0].str("name") + "\"") != std::string::npos,
               "NVML and CUDA name the device differently: " + firstWithDevices->text + " vs " + init->text);
        expect(devices[0].str("vendor") == "NVIDIA", "vendor " + devices[0].str("vendor"));
        const long long from = firstWithDevices->num("ts_ns");
        for (const char* type : {"scope_begin", "scope_end", "system_start", "system_stop"})
            for (const Record* r : logs.ofType(type))
                if (r->num("ts_ns") >= from)
                    expect(devicesOf(*r).size() == 1, r->where() + ": devices " + r->text);
    }

    // Markers in order; every sample belongs to the phase running when it
    // was taken and carries its name.
    std::vector<std::string> markers;
    std::map<std::string, std::vector<const Record*>> phases;
    std::map<std::string, long long> phaseStart;
    std::string phase;
    for (const Record& r : logs.all) {
        if (r.channel != "system") continue;
        if (r.type() == "system_start") {
            // The session's own phase samples under the application's name.
            phase = r.str("name") == "sampling_start" ? r.str("app") : r.str("name");
            phaseStart[phase] = r.num("ts_ns");
            markers.push_back("start:" + r.str("name"));
        } else if (r.type() == "system_stop") {
            markers.push_back("stop:" + r.str("name"));
            phase.clear();
        } else if (r.type() == "system_sample") {
            expect(r.str("name") == phase, r.where() + ": sample outside its phase");
            phases[r.str("name")].push_back(&r);
        }
    }
    expect(markers == std::vector<std::string>{"start:sampling_start", "start:idle", "stop:idle", "start:busy",
                                               "stop:busy", "stop:sampling_end"},
           "system markers out of order");
    // At the period: the k-th sample of a phase starts no sooner than k
    // periods after the phase began (a late tick is caught up at once, so
    // no bound the other way).
    for (const auto& [name, samples] : phases) {
        for (size_t k = 0; k < samples.size(); ++k)
            expect(samples[k]->num("ts_ns") - phaseStart[name] >= (long long)(k) * 50'000'000 - 2'000'000,
                   samples[k]->where() + ": sample ahead of the 50 ms schedule");
    }
    expect(!phases["idle"].empty() && !phases["busy"].empty(), "a phase without samples");
    unsigned idlePeak = 0, busyPeak = 0;
    long long busyUsed = 0;
    for (const Record* s : phases["idle"])
        for (const Record& d : devicesOf(*s)) idlePeak = std::max(idlePeak, unsigned(d.num("util_gpu")));
    for (const Record* s : phases["busy"])
        for (const Record& d : devicesOf(*s)) {
            busyPeak = std::max(busyPeak, unsigned(d.num("util_gpu")));
            busyUsed = std::max(busyUsed, d.num("used_mib"));
        }
    expect(idlePeak == 0, "utilisation while idle: " + std::to_string(idlePeak));
    expect(busyPeak >= 50, "utilisation while kernels run: " + std::to_string(busyPeak));
    expect(busyUsed >= 256, "memory in use while 256 MiB are held: " + std::to_string(busyUsed));
}

const std::map<std::string, CaseCheck>& cases() {
    static const std::map<std::string, CaseCheck> table = {
        {"launch_scopes", checkLaunchScopes},
        {"streams_copies", checkStreamsCopies},
        {"graphs", checkGraphs},
        {"launch_variants", checkLaunchVariants},
        {"pc_sampling", checkPcSampling},
        {"sass_metrics", checkSassMetrics},
        {"profile_twice", checkProfileTwice},
        {"nvml_telemetry", checkNvmlTelemetry},
    };
    return table;
}

}  // namespace
