// Micro-benchmarks of the player's pure functions: the per-block volume scaling on the audio
// path, the bar and config-line texts, the station list lines and the download buffer.
#include "common/status_display.h"
#include "directory/config_file.h"
#include "directory/station_list_download.h"
#include "directory/station_selection.h"
#include "playback/volume.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Frames, not samples: each holds a left and a right value, so a block is 96000 samples or 192000
// bytes.
constexpr int block_frames = 48000;

// One second of 44.1 kHz-like stereo audio at full scale, so that gains above 1 clip.
std::vector<int16_t> loud_block() {
    std::vector<int16_t> block(block_frames * 2);
    for (size_t i = 0; i < block.size(); i++) {
        // 7919 shares no factor with 65536, so the steps reach every 16-bit value once before
        // repeating, and 96000 samples cover them all. Sample 0 is -32768, sample 1 is -24849,
        // sample 8 is 30584. The largest product, about 760 million, still fits an int.
        block[i] = static_cast<int16_t>((static_cast<int>(i) * 7919) % 65536 - 32768);
    }
    return block;
}

// The gain is passed as hundredths: 0 (mute), 50, 100 (unity), 200 (maximum, clipping).
void apply_volume_block(benchmark::State& state) {
    const std::vector<int16_t> source = loud_block();
    std::vector<int16_t> block = source;
    float gain = static_cast<float>(state.range(0)) / 100.0f;
    for (auto _ : state) {
        state.PauseTiming();
        // The scaling works in place, so each pass needs the loud samples back; otherwise a gain
        // of 0.5 would be timed on ever quieter data. The copy stays outside the timing.
        block = source;
        state.ResumeTiming();
        apply_volume(block.data(), block.size(), gain);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block_frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size() * 2));
}
BENCHMARK(apply_volume_block)->Arg(0)->Arg(50)->Arg(100)->Arg(150)->Arg(200);

void format_volume_bar_steps(benchmark::State& state) {
    for (auto _ : state) {
        // Counting in whole steps keeps float error from adding up over the gains 0.0 to 2.0. Both
        // ends are included, hence the 21 items per iteration reported below.
        for (int step = 0; step <= 20; step++) {
            std::string bar = format_volume_bar(static_cast<float>(step) * 0.1f);
            benchmark::DoNotOptimize(bar.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * 21);
}
BENCHMARK(format_volume_bar_steps);

void parse_config_lines(benchmark::State& state) {
    // A plain match, a match with mixed blanks, two lines with no such key, and a 480-character
    // value without a newline.
    const std::vector<std::string> lines = {
        "servidor_url: http://127.0.0.1:8080/radios.json\n",
        "servidor_url:\t \thttp://radio.example.org/lista\n",
        "# comment line that does not match\n",
        "outro_valor: 42\n",
        std::string("servidor_url: ") + std::string(480, 'a'),
    };
    for (auto _ : state) {
        for (const std::string& line : lines) {
            auto value = parse_config_line(line);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(parse_config_lines);

// Deleting the array also frees the stations added to it, so one owner is enough for the whole
// tree.
struct cjson_deleter {
    void operator()(cJSON* document) const { cJSON_Delete(document); }
};

// A list of `count` stations; every seventh lacks a member, so the placeholders are taken too.
std::unique_ptr<cJSON, cjson_deleter> station_list(int count) {
    std::unique_ptr<cJSON, cjson_deleter> list(cJSON_CreateArray());
    for (int i = 0; i < count; i++) {
        cJSON* station = cJSON_CreateObject();
        std::string number = std::to_string(i);
        cJSON_AddStringToObject(station, "nome_radio", ("Rádio " + number).c_str());
        // Station 0 is the first without a description, then 7, 14 and so on: 143 of 1000.
        if (i % 7 != 0) {
            cJSON_AddStringToObject(station, "descricao", "Notícias, música e esporte");
        }
        cJSON_AddStringToObject(station, "regiao", "Sudeste");
        cJSON_AddStringToObject(station, "url", ("http://127.0.0.1:8000/" + number).c_str());
        // From here the array owns the station, which must not be deleted separately.
        cJSON_AddItemToArray(list.get(), station);
    }
    return list;
}

void format_station_lines(benchmark::State& state) {
    auto list = station_list(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int index = 0;
        const cJSON* station;
        // Follows the links between elements; fetching each by index would search from the head
        // every time and make the loop quadratic.
        cJSON_ArrayForEach(station, list.get()) {
            std::string line = format_station_line(index++, station);
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(format_station_lines)->Arg(1000)->Arg(10000);

// A download that arrives in many small pieces, as curl hands over a slow response.
void append_response_chunks(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const size_t total = 1 << 20;
    std::string piece(chunk, 'x');
    for (auto _ : state) {
        // A new buffer per iteration, so its growth from empty is part of the measured time, as is
        // the release below.
        response_buffer body;
        // Chunk sizes must divide 1 MiB, or the last piece would overshoot the byte count
        // reported. 16 gives 65536 calls, 4096 gives 256.
        for (size_t sent = 0; sent < total; sent += chunk) {
            size_t taken = append_response_chunk(piece.data(), 1, chunk, &body);
            benchmark::DoNotOptimize(taken);
        }
        benchmark::DoNotOptimize(body.text);
        free(body.text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}
BENCHMARK(append_response_chunks)->Arg(16)->Arg(256)->Arg(4096);

} // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
