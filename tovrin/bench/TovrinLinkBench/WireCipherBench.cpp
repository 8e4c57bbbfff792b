// Sealing and opening: throughput on the largest messages, and the rate of
// small request round trips.
#include <benchmark/benchmark.h>

#include "TovrinLink/WireCipher.hpp"

namespace tovrin {
namespace {

// Measures the cipher alone, with no relay or pipe. Each benchmark builds a message of a chosen
// encoded size and hands it to `sealAndOpen`, which seals and reopens it under one fixed key.
Bytes benchKey()
{
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

LinkMessage signalOfSize(std::size_t size)
{
    LinkMessage::Signal signal{Uuid::random(), Uuid::random(), ""};
    // The empty signal's encoding is the fixed overhead and the filler makes up the rest. `size`
    // must not be below that overhead, since the unsigned subtraction would wrap to a huge length.
    signal.json.assign(size - encodeLinkMessage(signal).size(), 'x');
    return signal;
}

void sealAndOpen(benchmark::State& state, const LinkMessage& message)
{
    const WireCipher cipher(benchKey());
    const std::size_t jsonBytes = encodeLinkMessage(message).size();
    for (auto _ : state) {
        const auto frame = cipher.seal(message, LinkRole::phone);
        // Opened with the same role it was sealed with.
        auto opened = cipher.open(*frame, LinkRole::phone);
        if (!opened) state.SkipWithError("a frame did not open");
        benchmark::DoNotOptimize(opened);
    }
    // Counts the encoded message once per pair, not the sealed frame.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonBytes));
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SealOpen48000(benchmark::State& state)
{
    sealAndOpen(state, signalOfSize(48000));
}
BENCHMARK(BM_SealOpen48000);

void BM_SealOpenRequest300(benchmark::State& state)
{
    // A request padded to 300 bytes of JSON through its command text.
    LinkMessage::Request request{Uuid::random(), Uuid::random(), 12, ReferenceClock::now(), RemoteCommand::wake("")};
    // Measured with an empty text, so the padding brings the total to 300.
    const std::size_t base = encodeLinkMessage(request).size();
    request.command = RemoteCommand::wake(std::string(300 - base, 'a'));
    sealAndOpen(state, request);
}
BENCHMARK(BM_SealOpenRequest300);

}  // namespace
}  // namespace tovrin
