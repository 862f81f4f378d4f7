// Costs of the block catalog: building both catalogs at start-up, rendering
// the catalog Markdown and writing it as JSON (done on every listing call),
// and looking a block up.

#include <benchmark/benchmark.h>

#include "json/writer.hpp"
#include "ov/block_docs.hpp"
#include "ov/catalog.hpp"
#include "ov/catalog_md.hpp"

namespace {

using namespace kestrova;

// What start-up pays: parsing all 139 documents and sorting both catalogs.
void BM_BuildCatalogs(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    auto hist = ov::loadBlocksCatalogFromFS(embedded::blocksFS, "blocks");
    auto rt = ov::loadBlocksCatalogFromFS(embedded::blocksRtFS, "blocks-rt");
    entries = hist.size() + rt.size();
    benchmark::DoNotOptimize(hist.data());
    benchmark::DoNotOptimize(rt.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_BuildCatalogs)->Unit(benchmark::kMicrosecond);

void BM_RenderHistoricalCatalog(benchmark::State& state) {
  const auto& cat = ov::blocksCatalog();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string md = ov::buildCatalogMD(cat, ov::historicalResourceHeader, ov::dataBlockPrefix);
    bytes = md.size();
    benchmark::DoNotOptimize(md.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderHistoricalCatalog)->Unit(benchmark::kMicrosecond);

void BM_RenderHistoricalCatalogNoPrefix(benchmark::State& state) {
  const auto& cat = ov::blocksCatalog();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string md = ov::buildCatalogMD(cat, ov::historicalToolHeader, "");
    bytes = md.size();
    benchmark::DoNotOptimize(md.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderHistoricalCatalogNoPrefix)->Unit(benchmark::kMicrosecond);

// Writing the listing as a JSON string and counting that string's size: a
// listing call does both, on about 44 kB with a line break every ~80 bytes.
void BM_QuoteListing(benchmark::State& state) {
  const std::string md = ov::buildCatalogMD(ov::blocksCatalog(), ov::historicalToolHeader, "");
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendString(out, md);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_QuoteListing)->Unit(benchmark::kMicrosecond);

void BM_QuotedSizeListing(benchmark::State& state) {
  const std::string md = ov::buildCatalogMD(ov::blocksCatalog(), ov::historicalToolHeader, "");
  for (auto _ : state) benchmark::DoNotOptimize(json::quotedSize(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_QuotedSizeListing)->Unit(benchmark::kMicrosecond);

// The lookup alone: the first, a middle and the last entry of the scan, and a
// miss (which walks the whole catalog).
void BM_FindBlock(benchmark::State& state) {
  static const char* names[] = {"AgentsDO.AgentAvail", "FcrDO.ClidsAll", "TeamsDO.ExternalCallersOnTaken",
                                "NoSuchDO.Block"};
  const char* name = names[state.range(0)];
  const auto& cat = ov::blocksCatalog();
  for (auto _ : state) benchmark::DoNotOptimize(ov::findBlock(cat, name));
  state.SetLabel(name);
}
BENCHMARK(BM_FindBlock)->DenseRange(0, 3);

// A whole block read through the template handler, copying the document out.
void BM_ReadDataBlock(benchmark::State& state) {
  model::ReadResourceRequest req{"", "ov://datablocks/TeamsDO.ExternalCallersOnTaken"};
  for (auto _ : state) {
    auto r = ov::readDataBlock(req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadDataBlock);

}  // namespace

BENCHMARK_MAIN();
