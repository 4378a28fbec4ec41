// Times the stages of a conversion one by one on a recording held in the
// page cache: loading, splitting with filtering, and storing; and the
// tool's whole run, level by level.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "demo.h"
#include "vorlan.h"

namespace {

const char* recording_path() {
    const char* chosen = std::getenv("VORLAN_BENCH_RECORDING");
    return chosen && *chosen ? chosen : DEFAULT_RECORDING;
}

int64_t recording_size() {
    struct stat status {};
    return stat(recording_path(), &status) == 0 ? status.st_size : -1;
}

demo* load_recording(benchmark::State& state) {
    const demo_option options[] = {{DEMO_READ_PATH, recording_path()}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    if (const int status = demo_read(options, &loaded); status != DEMO_OK) {
        state.SkipWithError((std::string("cannot load ") + recording_path() + ": " + demo_error(status) +
                             " (run bench/run.sh first, or set VORLAN_BENCH_RECORDING)")
                                .c_str());
        return nullptr;
    }
    return loaded;
}

// Releases a recording after make_marathon: the leading blocks stay with the
// recording, every level's blocks with its entry.
void release_split(demo* recording, marathon_demo* levels, int level_count) {
    for (int i = 0; i < level_count; ++i) {
        demo_free_data(&levels[i]);
        delete[] levels[i].level_name;
        delete[] levels[i].name;
        delete[] levels[i].time_text;
        levels[i] = marathon_demo{};
    }
    demo_free(recording);
}

void load(benchmark::State& state) {
    for (auto _ : state) {
        demo* loaded = load_recording(state);
        if (!loaded) return;
        state.PauseTiming();
        demo_free(loaded);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * recording_size());
}

void split_and_filter(benchmark::State& state) {
    static marathon_demo levels[MARATHON_CAPACITY];
    for (auto _ : state) {
        state.PauseTiming();
        demo* loaded = load_recording(state);
        if (!loaded) return;
        state.ResumeTiming();
        int level_count = 0;
        int status = make_marathon(loaded, levels, MARATHON_CAPACITY, &level_count);
        if (status == 0) status = filter_demos(levels, level_count);
        state.PauseTiming();
        release_split(loaded, levels, level_count);
        if (status != 0) state.SkipWithError("split or filter failed");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * recording_size());
}

// Storing the whole recording as one demo: the pack writer's work less its
// few directory bytes.
void store(benchmark::State& state) {
    demo* loaded = load_recording(state);
    if (!loaded) return;
    FILE* sink = std::fopen("/dev/null", "wb");
    const demo_option options[] = {{DEMO_WRITE_FILE, sink}, {DEMO_OPTIONS_END, nullptr}};
    for (auto _ : state) {
        if (demo_write(options, loaded) != DEMO_OK) {
            state.SkipWithError("demo_write failed");
            break;
        }
    }
    std::fclose(sink);
    demo_free(loaded);
    state.SetBytesProcessed(state.iterations() * recording_size());
}

// Everything a load allocates, then gives back: the cost of the process end
// the tool does not pay, shown so that load times can be read without it.
void release(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        demo* loaded = load_recording(state);
        if (!loaded) return;
        state.ResumeTiming();
        demo_free(loaded);
    }
    state.SetBytesProcessed(state.iterations() * recording_size());
}

// The tool's conversion: read, split, filtered and stored level by level
// into an archive that is removed after each run.
void level_by_level(benchmark::State& state) {
    static marathon_demo levels[MARATHON_CAPACITY];
    const std::string archive = std::string(recording_path()) + ".bench.pak";
    for (auto _ : state) {
        int status = 0;
        {
            marathon_conversion run(archive.c_str(), levels, MARATHON_CAPACITY);
            status = run.read({DEMO_READ_PATH, recording_path()});
            if (status == DEMO_OK) status = run.split_status();
            if (status == 0) status = run.filter();
            if (status == 0) status = run.pack();
        }
        state.PauseTiming();
        std::remove(archive.c_str());
        for (marathon_demo& level : levels) {
            delete[] level.level_name;
            delete[] level.name;
            delete[] level.time_text;
            level = marathon_demo{};
        }
        if (status != 0) state.SkipWithError("the conversion failed");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * recording_size());
}

BENCHMARK(load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(split_and_filter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(release)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(level_by_level)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
