// The envelope path of a statistics answer: decode the server's text and
// write the envelope given to the assistant. Measured on a generated answer
// of 200,000 rows of 10 string columns (about 50 MB), beside two baselines
// that do the same job with general-purpose JSON code: Boost.JSON (parse,
// sort every object's members, serialise) in this process, and node doing
// JSON.parse plus a key-sorted JSON.stringify of the same file; and with the
// peak memory of one pass measured in a fresh process. The same answer is
// also written in the compact form and held to a size bound (the operator's
// report settings), each compared with the plain JSON form; and the compact
// form's size is measured on a month of the fake server's sample data.
//
//   envelope_bench                 the benchmarks, then the figures
//   envelope_bench --peak <file>   (internal) one pass over <file>, prints peak RSS

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "ov/envelope.hpp"
#include "ov/report_text.hpp"
#include "ov/tsv.hpp"
#include "support/sample_data.hpp"

using namespace kestrova;

namespace {

constexpr int rowCount = 200000;

// Column names in an order the server might use: not sorted, so every row
// is put in key order on the way out.
const char* const columns[10] = {"QueueName", "AgentId",   "CallsTaken", "AvgTalk", "Date",
                                 "MaxWait",   "Abandoned", "Service",    "Level",   "Note"};

std::string generateAnswer() {
  std::string s;
  s.reserve(56u << 20);
  s += R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":1234,"OV Version":"19.2.1"},)j";
  s += R"j("AgentsDO.AgentCalls":[)j";
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  char buf[64];
  for (int r = 0; r < rowCount; ++r) {
    if (r) s += ',';
    s += '{';
    for (int c = 0; c < 10; ++c) {
      if (c) s += ',';
      s += '"';
      s += columns[c];
      s += "\":\"";
      switch (c) {
        case 0: std::snprintf(buf, sizeof buf, "Queue name %u", next() % 500); break;
        case 4:
          std::snprintf(buf, sizeof buf, "2024-01-%02u.%02u:%02u:00", next() % 28 + 1, next() % 24,
                        next() % 60);
          break;
        case 9:
          // Now and then a text that needs escaping on the way out.
          std::snprintf(buf, sizeof buf, (next() % 50 == 0) ? "R&D <team> note %u" : "plain note number %u",
                        next() % 100000);
          break;
        default: std::snprintf(buf, sizeof buf, "%u", next() % 100000000); break;
      }
      s += buf;
      s += '"';
    }
    s += '}';
  }
  s += "]}";
  return s;
}

const std::string& answer() {
  static const std::string a = generateAnswer();
  return a;
}

// A copy of the answer in memory like the HTTP client's: reserved ahead
// and advised for huge pages.
std::string asReceived(const std::string& a) {
  std::string body;
  body.reserve(a.size());
  base::adviseHugePages(body.data(), body.capacity());
  body.append(a);
  return body;
}

// The work measured: what fetchStatsJSON and the report tool do between the
// body being read and the tool result text being ready.
size_t envelopePath(std::string body, const ov::ReportTextOptions& form = {}) {
  json::RowDecoder d(std::move(body));
  auto resp = ov::decodeStatsAnswer(d);
  if (!resp) {
    std::fprintf(stderr, "decode failed: %s\n", resp.error().message.c_str());
    std::exit(1);
  }
  // Given up as the tool gives it up: the plain JSON writer hands the
  // answer's pages back as it goes.
  std::string out = ov::reportText(std::move(*resp), form).text;
  return out.size();
}

// node's rates on the same file (CPU time and wall time), when it ran.
double nodeCpuMBps = 0, nodeWallMBps = 0;
// Boost.JSON's rates, from BM_BoostJsonBaseline (which runs first).
double boostCpuMBps = 0, boostWallMBps = 0;

// Boost.JSON keeps an object's members in insertion order; the envelope has
// them in key order, so every object is rebuilt sorted.
void sortMembers(boost::json::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) sortMembers(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(o->size());
  for (auto& m : *o) {
    sortMembers(m.value());
    members.push_back(&m);
  }
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object sorted(o->storage());
  sorted.reserve(members.size());
  for (auto* m : members) sorted.emplace(m->key(), std::move(m->value()));
  *o = std::move(sorted);
}

// The same answer through Boost.JSON: parse, sort, serialise.
size_t boostPath(std::string_view body) {
  boost::json::value v = boost::json::parse(body);
  sortMembers(v);
  return boost::json::serialize(v).size();
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `path` over a fresh copy of the answer, as received, per iteration and
// gives its rates: for CPU time as well as wall time, since on a loaded
// machine the wall time mostly measures the other processes.
struct Rates {
  double cpuMBps = 0, wallMBps = 0;
};
template <class Path>
Rates measure(benchmark::State& state, Path path) {
  const std::string& a = answer();
  double cpu = 0, wall = 0;
  size_t outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = asReceived(a);  // the decoder takes the body over, as in the client
    state.ResumeTiming();
    double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    outSize = path(std::move(body));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpuSeconds() - c0;
    benchmark::DoNotOptimize(outSize);
  }
  double bytes = static_cast<double>(a.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Rates r{bytes / cpu / 1e6, bytes / wall / 1e6};
  state.counters["answer_MB"] = static_cast<double>(a.size()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(outSize) / 1e6;
  state.counters["cpu_MBps"] = r.cpuMBps;
  state.counters["wall_MBps"] = r.wallMBps;
  return r;
}

void BM_BoostJsonBaseline(benchmark::State& state) {
  Rates r = measure(state, [](std::string body) { return boostPath(body); });
  boostCpuMBps = r.cpuMBps;
  boostWallMBps = r.wallMBps;
}
BENCHMARK(BM_BoostJsonBaseline)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EnvelopePath(benchmark::State& state) {
  Rates r = measure(state, [](std::string body) { return envelopePath(std::move(body)); });
  if (boostCpuMBps > 0) {
    state.counters["x_boost_cpu"] = r.cpuMBps / boostCpuMBps;
    state.counters["x_boost_wall"] = r.wallMBps / boostWallMBps;
  }
  if (nodeCpuMBps > 0) {
    state.counters["node_cpu_MBps"] = nodeCpuMBps;
    state.counters["node_wall_MBps"] = nodeWallMBps;
    state.counters["x_node_cpu"] = r.cpuMBps / nodeCpuMBps;
    state.counters["x_node_wall"] = r.wallMBps / nodeWallMBps;
  }
}
BENCHMARK(BM_EnvelopePath)->Unit(benchmark::kMillisecond)->Iterations(10);

// The decode alone and the writing alone, to see where the time goes.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& a = answer();
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = asReceived(a);
    state.ResumeTiming();
    json::RowDecoder d(std::move(body));
    auto resp = ov::decodeStatsAnswer(d);
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WriteOnly(benchmark::State& state) {
  const std::string& a = answer();
  json::RowDecoder d{std::string(a)};
  auto resp = ov::decodeStatsAnswer(d);
  for (auto _ : state) {
    std::string out = ov::toJSON(*resp);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond)->Iterations(10);

// The report settings against the plain JSON form, on the same answer: the
// whole path (decode and write) and the writing alone. The bound of 262144
// cuts the answer; the bound of 64 MB is well above its size, the usual
// case, where the size estimate lets the plain writer go; a bound of exactly
// the form's own size is past the estimate (which counts a little over), so
// the writer that may cut does all its bookkeeping and then keeps everything.
constexpr size_t exactBound = ~size_t{0};
struct Variant {
  const char* name;
  ov::ReportTextOptions form;
};
const Variant variants[] = {
    {"json", {ov::ReportForm::Json, 0}},
    {"json_bound_256k", {ov::ReportForm::Json, 262144}},
    {"json_bound_64m", {ov::ReportForm::Json, 64u << 20}},
    {"json_bound_exact", {ov::ReportForm::Json, exactBound}},
    {"tsv", {ov::ReportForm::Tsv, 0}},
    {"tsv_bound_256k", {ov::ReportForm::Tsv, 262144}},
    {"tsv_bound_64m", {ov::ReportForm::Tsv, 64u << 20}},
    {"tsv_bound_exact", {ov::ReportForm::Tsv, exactBound}},
};

// The options of a variant, an exact bound made the size of the form.
ov::ReportTextOptions optionsOf(const Variant& v) {
  ov::ReportTextOptions o = v.form;
  if (o.maxBytes != exactBound) return o;
  static size_t json = 0, tsv = 0;
  size_t& size = o.form == ov::ReportForm::Json ? json : tsv;
  if (size == 0) {
    json::RowDecoder d{std::string(answer())};
    auto resp = ov::decodeStatsAnswer(d);
    size = (o.form == ov::ReportForm::Json ? ov::toJSON(*resp) : ov::toTSV(*resp)).size();
  }
  o.maxBytes = size;
  return o;
}
double pathCpu[std::size(variants)], writeCpu[std::size(variants)];  // seconds per pass

void BM_ReportPath(benchmark::State& state) {
  const Variant& v = variants[state.range(0)];
  state.SetLabel(v.name);
  const std::string& a = answer();
  const ov::ReportTextOptions form = optionsOf(v);
  double cpu = 0;
  size_t outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = asReceived(a);
    state.ResumeTiming();
    double c0 = cpuSeconds();
    outSize = envelopePath(std::move(body), form);
    cpu += cpuSeconds() - c0;
  }
  pathCpu[state.range(0)] = cpu / static_cast<double>(state.iterations());
  state.counters["output_MB"] = static_cast<double>(outSize) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_ReportPath)
    ->DenseRange(0, std::size(variants) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

void BM_ReportWrite(benchmark::State& state) {
  const Variant& v = variants[state.range(0)];
  state.SetLabel(v.name);
  const std::string& a = answer();
  const ov::ReportTextOptions form = optionsOf(v);
  json::RowDecoder d{std::string(a)};
  auto resp = ov::decodeStatsAnswer(d);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    std::string out = form.maxBytes == 0 && form.form == ov::ReportForm::Json
                          ? ov::toJSON(*resp)
                          : ov::reportText(*resp, form).text;
    cpu += cpuSeconds() - c0;
    benchmark::DoNotOptimize(out);
  }
  writeCpu[state.range(0)] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_ReportWrite)
    ->DenseRange(0, std::size(variants) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A month of ten queues and three blocks of the fake server's sample data,
// in both forms.
void printRealisticSizes() {
  std::vector<std::string> queues;
  for (int q = 0; q < 10; ++q) queues.push_back(std::to_string(300 + q));
  ov::OvStatsResponse env;
  env.Result = {"OK", "", 2817, "19.2.1"};
  for (const char* block :
       {"DetailsDO.ExecutiveSummary", "OkDO.ServiceLevelAgreement", "AgentsDO.AgentAvail"}) {
    std::vector<std::optional<json::RowList::RowMap>> rows;
    for (auto& r : testing::documentedSampleRows(block, queues, "2024-01-01.00:00:00", "2024-01-31.23:59:59"))
      rows.emplace_back(std::move(r));
    env.Blocks.emplace(block, json::RowList::fromRows(rows));
  }
  size_t json = ov::toJSON(env).size(), tsv = ov::toTSV(env).size();
  std::printf(
      "realistic report (10 queues, 3 blocks, 31 days of sample data): JSON %zu bytes, compact %zu bytes = "
      "%.1f%%\n",
      json, tsv, 100.0 * static_cast<double>(tsv) / static_cast<double>(json));
}

long peakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long currentRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One pass in this (fresh) process: the body is read from the file as the
// client would hold it, then decoded and written.
int peakMode(const char* path) {
  long before = currentRssKb();
  std::string body;
  {
    std::ifstream f(path, std::ios::binary);
    f.seekg(0, std::ios::end);
    body.resize(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(body.data(), static_cast<std::streamsize>(body.size()));
  }
  size_t size = body.size();
  size_t out = envelopePath(std::move(body));
  std::printf("%zu %zu %ld %ld\n", size, out, before, peakRssKb());
  return 0;
}

const char* const nodeScript = R"js(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v !== null && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v).sort()) o[k] = sortKeys(v[k]);
    return o;
  }
  return v;
}
const wall = [], cpu = [];
for (let i = 0; i < 5; i++) {
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const out = JSON.stringify(sortKeys(JSON.parse(text)));
  wall.push(Number(process.hrtime.bigint() - t0) / 1e9);
  const c = process.cpuUsage(c0);
  cpu.push((c.user + c.system) / 1e6);
  if (out.length === 0) throw new Error('empty');
}
wall.sort((a, b) => a - b);
cpu.sort((a, b) => a - b);
const bytes = Buffer.byteLength(text);
console.log(bytes / cpu[2] / 1e6, bytes / wall[2] / 1e6);
)js";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peakMode(argv[2]);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("envelope_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path answerFile = dir / "answer.json", scriptFile = dir / "sorted.js";
  {
    std::ofstream(answerFile, std::ios::binary) << answer();
    std::ofstream(scriptFile) << nodeScript;
  }

  // node on the same file, median of five passes.
  std::string nodeLine;
  if (FILE* p = popen(("node " + scriptFile.string() + " " + answerFile.string() + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) nodeLine += buf;
    if (pclose(p) != 0 || std::sscanf(nodeLine.c_str(), "%lf %lf", &nodeCpuMBps, &nodeWallMBps) != 2)
      nodeCpuMBps = nodeWallMBps = 0;
  }
  if (nodeCpuMBps <= 0) std::fprintf(stderr, "node did not run: %s\n", nodeLine.c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Peak memory of one pass, in a fresh process so nothing else counts.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  if (FILE* p = popen((self + " --peak " + answerFile.string()).c_str(), "r")) {
    size_t size = 0, out = 0;
    long before = 0, peak = 0;
    if (std::fscanf(p, "%zu %zu %ld %ld", &size, &out, &before, &peak) == 4) {
      double mb = static_cast<double>(size) / 1e6;
      std::printf(
          "answer %.1f MB, envelope %.1f MB; peak RSS %.1f MB (%.1f MB before reading) = %.2f x the answer\n",
          mb, static_cast<double>(out) / 1e6, peak * 1024 / 1e6, before * 1024 / 1e6,
          peak * 1024.0 / static_cast<double>(size));
    }
    pclose(p);
  }
  if (boostCpuMBps > 0)
    std::printf("Boost.JSON parse + member sort + serialize: %.1f MB/s of CPU time, %.1f MB/s wall\n",
                boostCpuMBps, boostWallMBps);
  if (nodeCpuMBps > 0)
    std::printf(
        "node JSON.parse + key-sorted JSON.stringify, median of 5: %.1f MB/s of CPU time, %.1f MB/s wall\n",
        nodeCpuMBps, nodeWallMBps);
  if (pathCpu[0] > 0 && writeCpu[0] > 0) {
    std::printf("report settings against plain JSON, CPU time per pass (path = decode + write):\n");
    for (size_t i = 0; i < std::size(variants); ++i)
      std::printf("  %-16s path %7.1f ms (%+6.1f%%)   write %7.1f ms (%+6.1f%%)\n", variants[i].name,
                  pathCpu[i] * 1e3, 100.0 * (pathCpu[i] / pathCpu[0] - 1), writeCpu[i] * 1e3,
                  100.0 * (writeCpu[i] / writeCpu[0] - 1));
  }
  printRealisticSizes();
  fs::remove_all(dir);
  return 0;
}
