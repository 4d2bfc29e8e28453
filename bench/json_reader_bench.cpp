// The measurement behind the toolkit's JSON reader: ways of reading the transcript's decrypted message texts
// (Transcript.h) into the toolkit's JsonValue, each paired with nlohmann::json::parse of the same texts in
// one loop (ratio_min and ratio_median are candidate / nlohmann parse-only). Every text is read and dropped,
// one after another, at 1,000, 10,000 and 100,000 messages.
//   BM_Reader            JsonValue::parse: simdjson, then one walk over its tape into the JsonValue
//   BM_SaxBuilder        nlohmann's parser driving a hand-written SAX handler that builds the JsonValue
//   BM_CallbackAndTree   the earlier reading: nlohmann's parser with a depth callback, then the JsonValue
//                        converted from nlohmann's tree
//   BM_ReaderToNlohmann  parseJsonWithDepthLimit: the reader building nlohmann's value, for the record
//   decoders
#include "KivoKit/Support/JsonValue.h"

#include "Paired.h"
#include "Transcript.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace KivoKit;

namespace {

const std::vector<std::int64_t> sizes{1000, 10000, 100000};

JsonValue numberValue(double d) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (std::isfinite(d) && d >= -twoTo63 && d < twoTo63 && std::trunc(d) == d)
        return JsonValue(static_cast<std::int64_t>(d));
    return JsonValue(d);
}

// The SAX alternative: nlohmann's lexer and parser, the JsonValue built by the handler as events arrive.
class SaxBuilder {
public:
    bool null() { return place(JsonValue()); }
    bool boolean(bool b) { return place(JsonValue(b)); }
    bool number_integer(std::int64_t i) { return place(JsonValue(i)); }
    bool number_unsigned(std::uint64_t u) {
        return place(u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? JsonValue(std::int64_t(u))
                                                                                  : JsonValue(double(u)));
    }
    bool number_float(double d, const std::string&) { return place(numberValue(d)); }
    bool string(std::string& s) { return place(JsonValue(std::move(s))); }
    bool binary(std::vector<std::uint8_t>&) { return false; }
    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& key) {
        m_frames.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    template <typename Exception> bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }
    JsonValue take() { return std::move(m_result); }

private:
    struct Frame {
        bool isArray = false;
        JsonValue::Array array;
        JsonValue::Object::Members members; // sorted once, when the object closes
        std::string key;
    };
    bool open(bool isArray) {
        if (m_frames.size() >= std::size_t(JsonValue::maxNestingDepth))
            return false;
        m_frames.push_back(Frame{isArray, {}, {}, {}});
        return true;
    }
    bool close() {
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        return place(frame.isArray ? JsonValue(std::move(frame.array))
                                   : JsonValue(JsonValue::Object(std::move(frame.members))));
    }
    bool place(JsonValue value) {
        if (m_frames.empty()) {
            m_result = std::move(value);
            return true;
        }
        Frame& frame = m_frames.back();
        if (frame.isArray)
            frame.array.push_back(std::move(value));
        else
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        return true;
    }
    std::vector<Frame> m_frames;
    JsonValue m_result;
};

JsonValue readWithSax(const std::string& text) {
    SaxBuilder builder;
    if (!nlohmann::json::sax_parse(text, &builder))
        throw std::runtime_error("nested too deeply");
    return builder.take();
}

JsonValue readWithCallbackAndTree(const std::string& text) {
    const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json&) {
        if (depth >= JsonValue::maxNestingDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                                    event == nlohmann::json::parse_event_t::array_start))
            throw std::runtime_error("nested too deeply");
        return true;
    };
    return JsonValue::fromJson(nlohmann::json::parse(text, limitDepth));
}

const std::vector<std::string>& texts(std::int64_t count) {
    static std::map<std::int64_t, std::vector<std::string>> cache;
    std::vector<std::string>& t = cache[count];
    for (std::int64_t i = std::int64_t(t.size()); i < count; ++i)
        t.push_back(BenchTranscript::messageText(int(i)));
    return t;
}

template <typename Read> void readEach(const std::vector<std::string>& t, Read&& read) {
    for (const std::string& text : t) {
        auto value = read(text);
        benchmark::DoNotOptimize(value);
    }
}

template <typename Read> void pairedWithParseOnly(benchmark::State& state, Read&& read) {
    const std::vector<std::string>& t = texts(state.range(0));
    BenchPaired::run(
        state, [&] { readEach(t, [](const std::string& text) { return nlohmann::json::parse(text); }); },
        [&] { readEach(t, read); });
}

void BM_Reader(benchmark::State& state) {
    pairedWithParseOnly(state, [](const std::string& text) { return JsonValue::parse(text); });
}
void BM_SaxBuilder(benchmark::State& state) {
    pairedWithParseOnly(state, readWithSax);
}
void BM_CallbackAndTree(benchmark::State& state) {
    pairedWithParseOnly(state, readWithCallbackAndTree);
}
void BM_ReaderToNlohmann(benchmark::State& state) {
    pairedWithParseOnly(state, [](const std::string& text) { return parseJsonWithDepthLimit(text); });
}

std::int64_t pairsFor(std::int64_t count) {
    return count >= 100000 ? 8 : count >= 10000 ? 30 : 200;
}

} // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
        {"BM_Reader", BM_Reader},
        {"BM_SaxBuilder", BM_SaxBuilder},
        {"BM_CallbackAndTree", BM_CallbackAndTree},
        {"BM_ReaderToNlohmann", BM_ReaderToNlohmann},
    };
    for (const auto& [name, function] : cases)
        for (std::int64_t count : sizes)
            benchmark::RegisterBenchmark(name, function)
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
