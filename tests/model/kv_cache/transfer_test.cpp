// Loading and dumping the cache areas through device memory, as byte vectors and as files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "basekit/filesystem.h"
#include "kv_cache_rig.h"
#include "support/file_size_cap.h"
#include "support/resource_count.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/trace.h"

namespace norvalis::testing {
namespace {

using Op = FakeDriver::Op;
using Images = std::vector<std::vector<int8_t>>;

// The bytes of patternBytes(n, seed), as the signed bytes the cache calls take.
std::vector<int8_t> image(size_t n, uint8_t seed) {
  const std::vector<uint8_t> bytes = patternBytes(n, seed);
  return {bytes.begin(), bytes.end()};
}
// Back to unsigned, for comparison with driver peeks and file contents.
std::vector<uint8_t> unsignedOf(const std::vector<int8_t>& v) { return {v.begin(), v.end()}; }

// A file dump writes one file per area into dir, named by the fnv1aHex of the area name.
std::string fileOf(const std::string& dir, const std::string& cache) {
  return dir + "/cache_" + fnv1aHex(cache) + ".bin";
}

// The names in `dir`, sorted.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  // Only names are kept, so the set compares directly with cacheFileNames.
  for (const std::string& p : filesystem::directory_iterator(dir)) names.insert(filesystem::filename(p));
  return names;
}

// The three files each dump writes, far_cache included.
std::set<std::string> cacheFileNames() {
  return {"cache_" + fnv1aHex("k_cache") + ".bin", "cache_" + fnv1aHex("v_cache") + ".bin",
          "cache_" + fnv1aHex("far_cache") + ".bin"};
}

// Seeds only the two areas on the target core; here images[0] is the key image and images[1] the
// value image, unlike the three-entry record order the cache calls use.
void pokeImages(FakeDriver& d, const Images& images) {
  d.poke(kKeyAt, images[0].data(), images[0].size());
  d.poke(kValueAt, images[1].data(), images[1].size());
}

TEST(CacheVectors, DumpLoadDumpRoundTripThroughDeviceMemory) {
  CacheRig rig;
  rig.launch();
  pokeImages(*rig.driver, {image(kKeySize, 1), image(kValueSize, 2)});
  const std::vector<uint8_t> stray(kElsewhereSize, 0x77);
  // A marker on the far area, to show it is never read or written.
  rig.driver->poke(kElsewhereAt, stray.data(), stray.size());

  StatusCode status = StatusCode::InternalError;
  Images dumped = rig.model->dumpCacheMemory(status);
  ASSERT_EQ(status, StatusCode::OK);
  // One read per area on the target core, at its address, offset 0; none for the far area.
  const auto reads = rig.driver->calls(Op::Read);
  std::set<uint64_t> bases;
  for (const auto& c : reads) bases.insert(c.base);
  EXPECT_EQ(bases, (std::set<uint64_t>{kKeyAt, kValueAt}));
  // The dump follows record order, k_cache, far_cache, v_cache, with far_cache given as zeros of
  // its own size.
  ASSERT_EQ(dumped.size(), 3u);
  EXPECT_EQ(dumped[0], image(kKeySize, 1));
  EXPECT_EQ(dumped[1], std::vector<int8_t>(kElsewhereSize, 0));
  EXPECT_EQ(dumped[2], image(kValueSize, 2));

  const Images next = {image(kKeySize, 3), image(kElsewhereSize, 5), image(kValueSize, 4)};
  // Load takes the same three-entry order; the far image is accepted but not written.
  ASSERT_EQ(rig.model->loadCacheMemory(next), StatusCode::OK);
  EXPECT_EQ(rig.driver->peek(kKeyAt, kKeySize), unsignedOf(next[0]));
  EXPECT_EQ(rig.driver->peek(kValueAt, kValueSize), unsignedOf(next[2]));
  EXPECT_EQ(rig.driver->peek(kElsewhereAt, kElsewhereSize), stray);  // not ours: untouched

  // Into the caller's list: the far image reads as zeros, not as what the list held.
  Images again = next;
  ASSERT_EQ(rig.model->dumpCacheMemory(again), StatusCode::OK);
  EXPECT_EQ(again[0], next[0]);
  EXPECT_EQ(again[1], std::vector<int8_t>(kElsewhereSize, 0));
  EXPECT_EQ(again[2], next[2]);
}

TEST(CacheVectors, CountAndSizeMismatches) {
  CacheRig rig;
  rig.launch();
  // Correctly sized images in record order.
  const Images good = {image(kKeySize, 3), image(kElsewhereSize, 5), image(kValueSize, 4)};
  struct Case {
    bool load;
    Images images;
    StatusCode status;
    std::string message;
    bool writesKey = false;  // the refusal comes after k_cache is written
  };
  Images shortValue = good;
  shortValue[2].pop_back();
  Images longKey = good;
  longKey[0].push_back(0);
  Images longFar = good;
  longFar[1].push_back(0);
  // The count is checked before any write; sizes go area by area, so a bad k_cache is refused
  // before anything is written, but a bad v_cache only after k_cache has gone to the device.
  const std::vector<Case> cases = {
      {true, {good[0], good[1]}, StatusCode::Model_NumCacheMismatched,
       "Failed to load cache memory - The number of cache is mismatched (expected: 3, actual: 2)"},
      {true, longKey, StatusCode::Model_BufferSizeMismatched,
       "Failed to load cache memory - k_cache(Index: 0): Wrong buffer size (expected: 5000, actual: 5001)"},
      {true, shortValue, StatusCode::Model_BufferSizeMismatched,
       "Failed to load cache memory - v_cache(Index: 2): Wrong buffer size (expected: 3000, actual: 2999)", true},
      {false, {good[0]}, StatusCode::Model_NumCacheMismatched,
       "Failed to dump cache memory - The number of cache is mismatched (expected: 3, actual: 1)"},
      {false, longFar, StatusCode::Model_BufferSizeMismatched,
       "Failed to dump cache memory - far_cache(Index: 1): Wrong buffer size (expected: 700, actual: 701)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rig.driver->clearCalls();
    // The snapshots follow earlier cases, so each case compares with the state it starts from.
    const std::vector<uint8_t> keyBefore = rig.driver->peek(kKeyAt, kKeySize);
    const std::vector<uint8_t> valueBefore = rig.driver->peek(kValueAt, kValueSize);
    LogCapture log;
    Images images = c.images;
    EXPECT_EQ(c.load ? rig.model->loadCacheMemory(images) : rig.model->dumpCacheMemory(images), c.status);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
    // Device memory is untouched, but for k_cache where the refusal comes after it.
    EXPECT_EQ(rig.driver->peek(kKeyAt, kKeySize), c.writesKey ? unsignedOf(good[0]) : keyBefore);
    EXPECT_EQ(rig.driver->peek(kValueAt, kValueSize), valueBefore);
    for (const auto& w : rig.driver->calls(Op::Write)) {
      // Any write fails this unless the case expects the k_cache write.
      EXPECT_TRUE(c.writesKey && w.base == kKeyAt) << std::hex << w.base;
    }
  }
}

// Every transfer call with its expected refusal.
void expectEveryCallRefused(CacheRig& rig, StatusCode expected, const std::vector<std::string>& messages) {
  rig.driver->clearCalls();
  LogCapture log;
  // Well-formed arguments, so any refusal comes from the model's state.
  Images images = {image(kKeySize, 1), image(kElsewhereSize, 3), image(kValueSize, 2)};
  EXPECT_EQ(rig.model->loadCacheMemory(images), expected);
  EXPECT_EQ(rig.model->dumpCacheMemory(images), expected);
  StatusCode status = StatusCode::OK;
  // The returning overload gives an empty list on refusal.
  EXPECT_TRUE(rig.model->dumpCacheMemory(status).empty());
  EXPECT_EQ(status, expected);
  // An existing directory, valid as a load source.
  EXPECT_EQ(rig.model->loadCacheMemory(rig.dir.path()), expected);
  // A path a dump would create; the last check shows it is not created.
  EXPECT_EQ(rig.model->dumpCacheMemory(rig.dir.file("out")), expected);
  // Checked before the arguments: a wrong count of vectors, a wrong size, a path that is no
  // directory.
  Images one = {image(kKeySize, 1)};
  EXPECT_EQ(rig.model->loadCacheMemory(one), expected);
  EXPECT_EQ(rig.model->dumpCacheMemory(one), expected);
  Images short3 = {image(1, 1), image(1, 3), image(1, 2)};
  EXPECT_EQ(rig.model->dumpCacheMemory(short3), expected);
  // The model file, which is not a directory.
  EXPECT_EQ(rig.model->loadCacheMemory(rig.path), expected);
  // Model_NotLaunched logs nothing; where there is a message, each call logs exactly one.
  EXPECT_EQ(log.texts(spdlog::level::err), messages);
  EXPECT_EQ(rig.transfers(), 0u);
  EXPECT_FALSE(filesystem::exists(rig.dir.file("out")));
}

TEST(CacheTransfers, NotLaunchedAndNoCacheTouchNoDevice) {
  {
    CacheRig rig;
    expectEveryCallRefused(rig, StatusCode::Model_NotLaunched, {});
    rig.launch();
    rig.model->dispose();
    // Disposed after launch: the same refusals as never launched.
    expectEveryCallRefused(rig, StatusCode::Model_NotLaunched, {});
  }
  CacheRig rig(RigOptions{.caches = false});
  rig.launch();
  // Nine calls, nine identical errors, each ahead of the argument checks.
  expectEveryCallRefused(rig, StatusCode::Model_NoCache, std::vector<std::string>(9, "Model doesn't have KV-cache"));
}

TEST(CacheTransfers, ADeviceFailureIsReturned) {
  CacheRig rig;
  rig.launch();
  // The read of the value area returns only 10 of its 3000 bytes.
  rig.driver->failTransfer(Op::Read, kValueAt, 10);
  LogCapture log;
  StatusCode status = StatusCode::OK;
  // The list is still sized for all three areas; the status carries the failure.
  EXPECT_EQ(rig.model->dumpCacheMemory(status).size(), 3u);
  EXPECT_EQ(status, StatusCode::Driver_FailedToReadMemoryBuffer);
  // The key write reports 0 of its 5000 bytes.
  rig.driver->failTransfer(Op::Write, kKeyAt, 0);
  EXPECT_EQ(rig.model->loadCacheMemory(Images{image(kKeySize, 1), image(kElsewhereSize, 3), image(kValueSize, 2)}),
            StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{
                "Failed to dump From NPU - readMemoryBuffer read 10 bytes, expected 3000 bytes.",
                "Failed to load to NPU - writeMemoryBuffer wrote 0 bytes, expected 5000 bytes."}));
}

TEST(CacheFiles, DumpLoadDumpRoundTripWithAndWithoutTrailingSlash) {
  CacheRig rig;
  rig.launch();
  pokeImages(*rig.driver, {image(kKeySize, 1), image(kValueSize, 2)});
  const std::string plain = rig.dir.file("plain");
  // A trailing slash yields the same directory layout.
  const std::string slashed = rig.dir.file("slashed") + "/";
  ASSERT_EQ(rig.model->dumpCacheMemory(plain), StatusCode::OK);
  ASSERT_EQ(rig.model->dumpCacheMemory(slashed), StatusCode::OK);
  for (const std::string& dir : {plain, rig.dir.file("slashed")}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(listing(dir), cacheFileNames());
    EXPECT_EQ(readFileBytes(fileOf(dir, "k_cache")), unsignedOf(image(kKeySize, 1)));
    EXPECT_EQ(readFileBytes(fileOf(dir, "v_cache")), unsignedOf(image(kValueSize, 2)));
    // far_cache is written as zeros, as in the vector dump.
    EXPECT_EQ(readFileBytes(fileOf(dir, "far_cache")), std::vector<uint8_t>(kElsewhereSize, 0));
    struct stat st {};
    ASSERT_EQ(::stat(fileOf(dir, "k_cache").c_str(), &st), 0);
    // The files are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // New contents in the files, so the load has something different to bring back.
  writeFileBytes(fileOf(plain, "k_cache"), patternBytes(kKeySize, 7));
  writeFileBytes(fileOf(plain, "v_cache"), patternBytes(kValueSize, 8));
  for (const std::string& dir : {plain + "/", plain}) {
    SCOPED_TRACE(dir);
    // Clears the key area each pass, so the check shows that this load wrote it.
    rig.driver->poke(kKeyAt, std::vector<uint8_t>(kKeySize, 0).data(), kKeySize);
    ASSERT_EQ(rig.model->loadCacheMemory(dir), StatusCode::OK);
    EXPECT_EQ(rig.driver->peek(kKeyAt, kKeySize), patternBytes(kKeySize, 7));
    EXPECT_EQ(rig.driver->peek(kValueAt, kValueSize), patternBytes(kValueSize, 8));
  }
  ASSERT_EQ(rig.model->dumpCacheMemory(slashed), StatusCode::OK);
  // The slashed dump now holds what was loaded from the files.
  EXPECT_EQ(readFileBytes(fileOf(rig.dir.file("slashed"), "k_cache")), patternBytes(kKeySize, 7));
}

TEST(CacheFiles, LoadRefusals) {
  CacheRig rig;
  rig.launch();
  const std::string dir = rig.dir.file("images");
  // A full set of files, to be broken case by case.
  ASSERT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::OK);
  rig.driver->clearCalls();

  struct Case {
    std::string what;
    std::function<std::string()> prepare;  // returns the directory to load from
    StatusCode status;
    std::string message;
    bool writesKey = false;  // the refusal comes after k_cache is written
  };
  const std::string vFile = fileOf(dir, "v_cache");
  // Cases run in order, each on what the previous one left: v_cache is shortened, then removed,
  // then replaced by a directory, then by a FIFO.
  const std::vector<Case> cases = {
      {"a regular file", [&] { return rig.path; }, StatusCode::Model_FailedToFindDirectory,
       rig.path + " is not directory."},
      {"no such path", [&] { return rig.dir.file("absent"); }, StatusCode::Model_FailedToFindDirectory,
       rig.dir.file("absent") + " is not directory."},
      {"a file one byte short",
       [&] {
         writeFileBytes(vFile, patternBytes(kValueSize - 1, 2));
         return dir;
       },
       StatusCode::Model_BufferSizeMismatched,
       "Failed to load cache memory - v_cache: Wrong buffer size (expected: 3000, actual: 2999)"},
      {"a missing file",
       [&] {
         ::unlink(vFile.c_str());
         return dir;
       },
       StatusCode::Model_FailedToOpenCacheFile, "Failed to open file \"" + vFile + "\": No such file or directory"},
      {"a directory in place of a file",
       [&] {
         EXPECT_EQ(::mkdir(vFile.c_str(), 0700), 0);
         return dir;
       },
       StatusCode::Model_FailedToOpenCacheFile, "Failed to open file \"" + vFile + "\": Is a directory"},
      {"a FIFO in place of a file",
       [&] {
         EXPECT_EQ(::rmdir(vFile.c_str()), 0);
         EXPECT_EQ(::mkfifo(vFile.c_str(), 0600), 0);
         return dir;
       },
       StatusCode::Model_FailedToOpenCacheFile, "Failed to open file \"" + vFile + "\": Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is taken after prepare, so only what the load itself leaves behind is measured.
    const std::string from = c.prepare();
    const ResourceCount before({dir, rig.dir.path()});
    LogCapture log;
    EXPECT_EQ(rig.model->loadCacheMemory(from), c.status);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  }
  // Only k_cache, before the bad file, reached the device (twice).
  for (const auto& c : rig.driver->calls(Op::Write)) EXPECT_EQ(c.base, kKeyAt);
}

TEST(CacheFiles, AFailedDumpLeavesEarlierFilesWholeAndNeverWritesThroughALink) {
  CacheRig rig;
  rig.launch();
  const std::string dir = rig.dir.file("images");
  pokeImages(*rig.driver, {image(kKeySize, 1), image(kValueSize, 2)});
  ASSERT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::OK);

  // A link at a file name is replaced, its target left alone.
  const std::string victim = rig.dir.file("victim");
  // The link's target, which the dump must not write through.
  writeFileBytes(victim, {1, 2, 3});
  ::unlink(fileOf(dir, "v_cache").c_str());
  ASSERT_EQ(::symlink(victim.c_str(), fileOf(dir, "v_cache").c_str()), 0);
  // Dumping over the link puts a regular file in its place.
  ASSERT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::OK);
  EXPECT_EQ(readFileBytes(victim), (std::vector<uint8_t>{1, 2, 3}));
  struct stat st {};
  ASSERT_EQ(::lstat(fileOf(dir, "v_cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A write cut short by the file-size limit fails the dump; the earlier file stays whole.
  pokeImages(*rig.driver, {image(kKeySize, 5), image(kValueSize, 6)});
  LogCapture log;
  const ResourceCount before({dir});
  StatusCode status;
  {
    const FileSizeCap cap4k(4096);
    ASSERT_TRUE(cap4k.set());
    // k_cache, the first file at 5000 bytes, is cut off at 4096.
    status = rig.model->dumpCacheMemory(dir);
  }
  EXPECT_EQ(status, StatusCode::Model_FailedToOpenCacheFile);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Failed to write binary fully, 4096 != 5000"});
  // The old k_cache still holds the first image, not the new one, so the failed write did not
  // change it in place.
  EXPECT_EQ(readFileBytes(fileOf(dir, "k_cache")), unsignedOf(image(kKeySize, 1)));
  EXPECT_EQ(listing(dir), cacheFileNames());  // no temporary file left behind
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});

  // A directory in the way of each file name in turn, the first, a middle and the last: the
  // files written before it stay, and no temporary file or descriptor of any member does.
  for (const char* cache : {"k_cache", "v_cache", "far_cache"}) {
    SCOPED_TRACE(cache);
    // Each pass starts from a fresh, complete dump.
    ASSERT_TRUE(filesystem::remove_all(dir) > 0);
    ASSERT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::OK);
    ::unlink(fileOf(dir, cache).c_str());
    // A directory at the file name makes that file impossible to write.
    ASSERT_EQ(::mkdir(fileOf(dir, cache).c_str(), 0700), 0);
    log.clear();
    const ResourceCount beforeDirectory({dir});
    EXPECT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::Model_FailedToOpenCacheFile);
    EXPECT_EQ(beforeDirectory.leftOver(), std::vector<std::string>{});
    ASSERT_EQ(log.texts(spdlog::level::err).size(), 1u);
    // rfind at 0 checks only the prefix; the reason after it is left open.
    EXPECT_EQ(log.texts(spdlog::level::err)[0].rfind("Failed to open file \"" + fileOf(dir, cache) + "\": ", 0), 0u);
    // The directory still holds the name, so the listing is unchanged and no extra entry appears.
    EXPECT_EQ(listing(dir), cacheFileNames());
  }
}

TEST(CacheTransfers, RecordTraceEvents) {
  CacheRig rig;
  rig.launch();
  const std::string trace = rig.dir.file("trace.json");
  ASSERT_TRUE(startTracingEvents(trace.c_str()));
  StatusCode status = StatusCode::OK;
  Images images = rig.model->dumpCacheMemory(status);
  rig.model->loadCacheMemory(images);
  rig.model->dumpCacheMemory(rig.dir.file("t"));
  rig.model->loadCacheMemory(rig.dir.file("t"));
  rig.model->resetCacheMemory();
  // Keeps everything and runs no program, yet still records its events.
  rig.model->moveCacheTail(0, 0, 0, status);
  rig.model->filterCacheTail(1, 0, {}, status);
  stopTracingEvents();
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  // Counts every quoted occurrence of the event name anywhere in the trace file.
  auto count = [&](const std::string& name) {
    size_t n = 0;
    for (size_t at = text.str().find("\"" + name + "\""); at != std::string::npos;
         at = text.str().find("\"" + name + "\"", at + 1))
      ++n;
    return n;
  };
  // A begin and an end event per call.
  EXPECT_EQ(count("dump cache memory"), 4u);
  // Both load overloads are traced, two calls making four events.
  EXPECT_EQ(count("load cache memory"), 4u);
  EXPECT_EQ(count("reset cache memory"), 2u);
  EXPECT_EQ(count("move cache tail"), 2u);
  EXPECT_EQ(count("filter cache tail"), 2u);
}

TEST(CacheTransfers, RoundTripOnTheSimulatedDevice) {
  CacheRig rig(RigOptions{}, std::make_unique<SleepDevice>(20));
  rig.launch();
  // The far image is zeros, since that is how the dump reports that area.
  const Images images = {image(kKeySize, 11), std::vector<int8_t>(kElsewhereSize, 0), image(kValueSize, 12)};
  ASSERT_EQ(rig.model->loadCacheMemory(images), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(rig.model->dumpCacheMemory(status), images);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(rig.model->runSupplementaryInfer(0, 0, std::vector<int>(8, 0)), StatusCode::OK);
  // The same case as the first row of the move table: 300 becomes 236.
  EXPECT_EQ(rig.model->moveCacheTail(100, 50, 300, status), 236);
  EXPECT_EQ(status, StatusCode::OK);
  const std::string dir = rig.dir.file("sim");
  ASSERT_EQ(rig.model->dumpCacheMemory(dir), StatusCode::OK);
  // Other images in memory, so the directory load below has something to restore.
  ASSERT_EQ(rig.model->loadCacheMemory(Images{image(kKeySize, 1), images[1], image(kValueSize, 2)}), StatusCode::OK);
  ASSERT_EQ(rig.model->loadCacheMemory(dir), StatusCode::OK);
  // The reload brings back the dumped contents, equal to the first images.
  EXPECT_EQ(rig.model->dumpCacheMemory(status), images);
}

TEST(ModelCacheCalls, ForwardToTheImplementation) {
  KvfTempDir dir;
  // The same container as the rig, built without a CacheRig.
  const std::string path = saveLanguageModel(dir, {}, "lm.kvf");
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Model> model = Model::create(path, singleCoreConfig(), status);
  ASSERT_EQ(status, StatusCode::OK);
  // The wrapper reports the implementation's not-launched state.
  EXPECT_EQ(model->loadCacheMemory(dir.path()), StatusCode::Model_NotLaunched);

  auto fake = std::make_unique<FakeDriver>();
  FakeDriver* driver = fake.get();
  auto acc = AcceleratorImpl::createWithDriver(std::move(fake), "Kelta2");
  ASSERT_EQ(model->getImpl()->launch(acc.get()), StatusCode::OK);
  driver->poke(kKeyAt, patternBytes(kKeySize, 4).data(), kKeySize);
  Images images = model->dumpCacheMemory(status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(unsignedOf(images[0]), patternBytes(kKeySize, 4));
  images[2] = image(kValueSize, 9);
  EXPECT_EQ(model->loadCacheMemory(images), StatusCode::OK);
  // Three empty vectors: the count matches but every size is wrong.
  Images again(3);
  EXPECT_EQ(model->dumpCacheMemory(again), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(model->dumpCacheMemory(dir.file("m")), StatusCode::OK);
  EXPECT_EQ(model->loadCacheMemory(dir.file("m")), StatusCode::OK);
  EXPECT_EQ(readFileBytes(fileOf(dir.file("m"), "v_cache")), unsignedOf(images[2]));
  EXPECT_EQ(model->moveCacheTail(100, 50, 300, status), 236);
  // The first row of the filter table: 10 becomes 9.
  EXPECT_EQ(model->filterCacheTail(10, 3, {true, false, true}, status), 9);
  EXPECT_EQ(status, StatusCode::OK);
  driver->clearCalls();
  model->resetCacheMemory();
  // Reset through the wrapper posts the rearrangement program once.
  EXPECT_EQ(driver->count(Op::Post), 1u);
  model->getImpl()->dispose();

  Model empty(std::move(*model));
  StatusCode moved = StatusCode::OK;
  // After the move, the old wrapper still answers, returning the given size 5 with
  // Model_NotLaunched.
  EXPECT_EQ(model->moveCacheTail(1, 1, 5, moved), 5);
  EXPECT_EQ(moved, StatusCode::Model_NotLaunched);
  model->resetCacheMemory();
}

}  // namespace
}  // namespace norvalis::testing
