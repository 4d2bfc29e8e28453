// What a client pays for a rendered transcript, against what parsing the same text costs with nlohmann.
// The transcript (Transcript.h) mixes every dialect; each case runs at 1,000, 10,000 and 100,000 messages.
//   BM_ParseOnly/N            nlohmann::json::parse of every decrypted message text: the baseline
//   BM_FromText/N             reading every text with the toolkit's reader into a RawChatMessage (the
//   record's
//                             id, seq and times come from the server record), then normalising the list
//   BM_ReadAll/N              reading every text into a RawChatMessage, kept until all are read as a client
//                             keeps them, then freed: the reader's share of BM_FromText
//   BM_Normalize/N            normalising messages read beforehand: the normaliser's share of BM_FromText
//   BM_FromTextVsParseOnly/N  BM_FromText against BM_ParseOnly in one loop, alternating; reports the ratio
//                             (ratio_min, ratio_median). The target is a ratio of at most 1.0 at every size.
// Run the separate cases with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so that
// they share the machine's state too.
#include "KivoKit/Messages/MessageNormalizer.h"

#include "Paired.h"
#include "Transcript.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

using namespace KivoKit;

namespace {

const std::vector<std::int64_t> sizes{1000, 10000, 100000};

// The server record's fields of message i; the text holds the decrypted role and content.
struct Record {
    std::string id;
    std::int64_t seq = 0;
    std::optional<std::string> localId;
    std::int64_t createdAt = 0;
};

struct Transcript {
    std::vector<std::string> texts;
    std::vector<Record> records;
    std::vector<RawChatMessage> messages; // read beforehand, for BM_Normalize
    MessageNormalizationOptions options;
};

// A decrypted text as the sync engine turns it into the normaliser's input: an object with a string "role"
// gives that role and its "content" (moved, not copied); anything else is undecryptable.
RawChatMessage readMessage(const std::string& text, const Record& record) {
    RawChatMessage message{record.id, record.seq, record.localId, record.createdAt, "undecryptable", {}};
    try {
        JsonValue value = JsonValue::parse(text);
        JsonValue::Object* object = value.objectValue();
        if (!object)
            return message;
        auto role = object->find("role");
        if (role == object->end() || !role->second.isString())
            return message;
        message.role = *role->second.stringValue();
        if (auto content = object->find("content"); content != object->end())
            message.content = std::move(content->second);
    } catch (const nlohmann::json::exception&) {
    }
    return message;
}

const Transcript& transcript(std::int64_t count) {
    static std::map<std::int64_t, Transcript> cache;
    Transcript& t = cache[count];
    if (!t.texts.empty())
        return t;
    for (std::int64_t i = 0; i < count; ++i) {
        const int n = int(i);
        t.texts.push_back(BenchTranscript::messageText(n));
        t.records.push_back(
            Record{BenchTranscript::cat("m", std::to_string(n)), i,
                   n % 20 == 0 ? std::optional(BenchTranscript::cat("l-", std::to_string(n))) : std::nullopt,
                   1700000000000 + i});
        t.messages.push_back(readMessage(t.texts.back(), t.records.back()));
    }
    for (std::int64_t i = count - 100; i < count; i += 20)
        t.options.sendingLocalIds.insert(BenchTranscript::cat("l-", std::to_string(i)));
    return t;
}

void parseOnly(const Transcript& t) {
    for (const std::string& text : t.texts) {
        nlohmann::json parsed = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
}

void fromText(const Transcript& t) {
    std::vector<RawChatMessage> messages;
    messages.reserve(t.texts.size());
    for (std::size_t i = 0; i < t.texts.size(); ++i)
        messages.push_back(readMessage(t.texts[i], t.records[i]));
    std::vector<ChatItem> items = MessageNormalizer::normalize(messages, t.options);
    benchmark::DoNotOptimize(items);
}

void BM_ParseOnly(benchmark::State& state) {
    const Transcript& t = transcript(state.range(0));
    for (auto _ : state)
        parseOnly(t);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FromText(benchmark::State& state) {
    const Transcript& t = transcript(state.range(0));
    for (auto _ : state)
        fromText(t);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadAll(benchmark::State& state) {
    const Transcript& t = transcript(state.range(0));
    for (auto _ : state) {
        std::vector<RawChatMessage> messages;
        messages.reserve(t.texts.size());
        for (std::size_t i = 0; i < t.texts.size(); ++i)
            messages.push_back(readMessage(t.texts[i], t.records[i]));
        benchmark::DoNotOptimize(messages);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Normalize(benchmark::State& state) {
    const Transcript& t = transcript(state.range(0));
    std::size_t items = 0;
    for (auto _ : state) {
        std::vector<ChatItem> result = MessageNormalizer::normalize(t.messages, t.options);
        items = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["chatItems"] = double(items);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FromTextVsParseOnly(benchmark::State& state) {
    const Transcript& t = transcript(state.range(0));
    BenchPaired::run(
        state, [&] { parseOnly(t); }, [&] { fromText(t); });
}

// Enough pairs for a stable median without making the largest size take minutes.
std::int64_t pairsFor(std::int64_t count) {
    return count >= 100000 ? 10 : count >= 10000 ? 40 : 200;
}

} // namespace

BENCHMARK(BM_ParseOnly)->ArgsProduct({sizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromText)->ArgsProduct({sizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAll)->ArgsProduct({sizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize)->ArgsProduct({sizes})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Registered per size, each with its own number of pairs.
    for (std::int64_t count : sizes)
        benchmark::RegisterBenchmark("BM_FromTextVsParseOnly", BM_FromTextVsParseOnly)
            ->Arg(count)
            ->Iterations(pairsFor(count))
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
