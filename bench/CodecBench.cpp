// Cost of the IPC codec: each exchange writes and reads one Request and one Response.

#include <benchmark/benchmark.h>

#include <string>

#include "ipc/DisplayHelperIPC.h"
#include "json/Json.h"

namespace {

using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;

// Times toJSON and fromJSON for one filled-in Request and one Response, along with a bare parse
// and a rejected text. The two sample builders feed all the benchmarks, so their figures can be
// set side by side. Input for the decoders is encoded once before the loop, and the encoders' size
// labels are worked out after it, so neither is timed.
Request typicalRequest() {
    return Request{Action::ensureDisplay,
                   4242,
                   "5F0C2E7A-91B4-4C3D-8E6F-0A1B2C3D4E5F",
                   1440,
                   900,
                   true,
                   60,
                   "Quelna Extended",
                   DisplayArrangement::right};
}

Response typicalResponse() {
    // The second size is twice the first, 1440 x 900 against 2880 x 1800, and nullopt leaves one
    // optional field without a value.
    return Response{true,         "4.0.0", 5,    "5F0C2E7A-91B4-4C3D-8E6F-0A1B2C3D4E5F",
                    1440,         900,     2880, 1800,
                    std::nullopt, true,    true, true};
}

void BM_RequestEncode(benchmark::State& state) {
    Request r = typicalRequest();
    for (auto _ : state) {
        std::string text = r.toJSON();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(std::to_string(r.toJSON().size()) + " bytes");
}
BENCHMARK(BM_RequestEncode);

void BM_RequestDecode(benchmark::State& state) {
    std::string text = typicalRequest().toJSON();
    for (auto _ : state) {
        auto r = Request::fromJSON(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_RequestDecode);

void BM_ResponseEncode(benchmark::State& state) {
    Response r = typicalResponse();
    for (auto _ : state) {
        std::string text = r.toJSON();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(std::to_string(r.toJSON().size()) + " bytes");
}
BENCHMARK(BM_ResponseEncode);

void BM_ResponseDecode(benchmark::State& state) {
    std::string text = typicalResponse().toJSON();
    for (auto _ : state) {
        auto r = Response::fromJSON(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ResponseDecode);

// The parse alone, without building a record: what the JSON module itself costs.
void BM_DocumentParse(benchmark::State& state) {
    // The same text as in BM_RequestDecode, so the gap between the two figures is the cost of
    // turning a document into a Request.
    std::string text = typicalRequest().toJSON();
    for (auto _ : state) {
        auto doc = json::Document::parse(text);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_DocumentParse);

// A rejected text fails as fast as it is found wrong.
void BM_RequestDecodeRejected(benchmark::State& state) {
    std::string text = typicalRequest().toJSON();
    // Only the last character changes, so the length stays the same and a reader going from the
    // front meets the fault at the very end.
    text.back() = ',';
    for (auto _ : state) {
        auto r = Request::fromJSON(text);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RequestDecodeRejected);

}  // namespace

BENCHMARK_MAIN();
