// How many counter advertisements per second the program can take. The radio delivers at most a
// few thousand per second, so both figures should be far above that.
//
// Decode: velmori::try_parse_encrypted_blob against two baselines in the same run, raw OpenSSL
// with a fresh cipher context per block (the naive way) and with one context kept (the floor).
// Events: a burst of ManufacturerData signals from the mock BlueZ through the backend's cache and
// event stream, against the rate at which the mock put them on the bus.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <vector>

#include "platform/bluez/bluez.hpp"
#include "support/counter_block.hpp"
#include "support/mock_bluez.hpp"
#include "velmori/velmori.hpp"

namespace {

using namespace tallymere;
using Block = std::array<std::uint8_t, 16>;

const velmori::AdvKey& kKey = testing::kTestKey;

std::vector<Block> blocks() {
  std::mt19937 rng(42);
  std::vector<Block> out(256);
  for (auto& b : out)
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_VelmoriDecode(benchmark::State& state) {
  const auto input = blocks();
  std::size_t i = 0;
  for (auto _ : state) {
    auto adv = velmori::try_parse_encrypted_blob(input[i++ & 255], kKey);
    benchmark::DoNotOptimize(adv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VelmoriDecode);

void BM_BaselineEvpFreshContext(benchmark::State& state) {
  const auto input = blocks();
  std::size_t i = 0;
  Block out{};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n, input[i++ & 255].data(), 16);
    EVP_DecryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineEvpFreshContext);

void BM_BaselineEvpKeptContext(benchmark::State& state) {
  const auto input = blocks();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::size_t i = 0;
  Block out{};
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n, input[i++ & 255].data(), 16);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineEvpKeptContext);

struct MockSetup {
  testing::MockBluez mock;
  std::shared_ptr<central::Manager> manager;
  std::shared_ptr<central::Adapter> adapter;
  std::shared_ptr<central::EventStream> events;

  MockSetup() {
    mock.add_adapter();
    manager = *central::bluez_manager();
    adapter = (*manager->adapters()).front();
    events = *adapter->events();
    (void)adapter->start_scan({});
    mock.advertise({{"address", "AA:BB:CC:DD:EE:01"},
                    {"name", "VelmoriCounter01"},
                    {"rssi", -60},
                    {"mfg", {{"2007", "000102030405060708090a0b0c0d0e0f"}}}});
    while (events->receive_for(std::chrono::milliseconds(300)).has_item()) {
    }
  }
};

void BM_BluezAdvertisementEvents(benchmark::State& state) {
  static MockSetup setup;
  const int burst = static_cast<int>(state.range(0));
  double bus_seconds = 0;
  std::int64_t received = 0;
  for (auto _ : state) {
    auto reply = setup.mock.control(
        {{"op", "advertise_burst"},
         {"address", "AA:BB:CC:DD:EE:01"},
         {"count", burst},
         {"payloads", {"000102030405060708090a0b0c0d0e0f", "f0e0d0c0b0a090807060504030201000"}}});
    bus_seconds += reply["seconds"].get<double>();
    int got = 0;
    while (got < burst) {
      auto r = setup.events->receive_for(std::chrono::seconds(10));
      if (!r.has_item()) {
        state.SkipWithError("events stopped coming");
        return;
      }
      if (std::holds_alternative<central::event::ManufacturerDataAdvertisement>(*r.item)) ++got;
    }
    received += got;
  }
  state.SetItemsProcessed(received);
  // The baseline: how fast the mock put the signals on the bus.
  state.counters["bus_emit_per_s"] = benchmark::Counter(static_cast<double>(received) / bus_seconds);
}
BENCHMARK(BM_BluezAdvertisementEvents)->Arg(2000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
