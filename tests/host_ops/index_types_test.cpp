// Index and shape tensors of every element type, with values from both ends of each type's
// range: unsigned values past the signed maximum, the signed limits and the float ends.
#include "host_ops/fixtures.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// Longer than the int16 maximum; every row number is exact in float32.
constexpr int64_t kRows = 40000;

// One index element type with sample values, stored as doubles and converted by make().
struct TypedIndices {
  ScalarType type;
  std::vector<double> values;  // each in [-kRows, kRows)
};

// Built once on first use and shared by the Gather, GatherND, ScatterND and helper tests. uint8
// 150 and 255 lie above the int8 maximum, so they check that unsigned values are not read as
// negative.
const std::vector<TypedIndices>& positionsOfEveryType() {
  static const std::vector<TypedIndices> table = {
      {ScalarType::uint8, {0, 127, 128, 150, 255}},
      {ScalarType::int8, {-128, -1, 0, 127}},
      {ScalarType::int16, {-32768, -1, 0, 32767}},
      {ScalarType::int32, {-40000, -1, 128, 39999}},
      {ScalarType::int64, {-40000, -1, 255, 39999}},
      {ScalarType::float32, {-40000, -1, 150, 39999}},
      {ScalarType::float64, {-40000, -1, 32767, 39999}},
  };
  return table;
}

// Labels each case's scoped trace with its element type.
std::string typeName(ScalarType t) { return tessark::scalarTypeName(t); }

// Expected positions after one wrap: with size 40000, -40000 becomes 0 and -1 becomes 39999, while
// non-negative values stay.
std::vector<double> wrapped(const std::vector<double>& values, int64_t size) {
  std::vector<double> out;
  for (const double v : values) out.push_back(v < 0 ? v + static_cast<double>(size) : v);
  return out;
}

// Built once: 40000 float32 rows, each holding its own position, so every gathered value equals
// its wrapped index.
const Tensor& rows() {
  static const Tensor data = f32({kRows}, iota(kRows));
  return data;
}

TEST(IndexTypes, GatherReadsEveryTypeOverItsRange) {
  const OpDesc op = layer("Gather", {{"axis", 0}});
  for (const auto& c : positionsOfEveryType()) {
    SCOPED_TRACE(typeName(c.type));
    const auto n = static_cast<int64_t>(c.values.size());
    StatusCode status;
    // Gather on axis 0 of rows() with a rank-1 index of n elements must give n float32 values.
    const Tensor out = op.runCPU({rows(), make(c.type, {n}, c.values)}, status);
    EXPECT_EQ(status, StatusCode::OK);
    expectTensor(out, ScalarType::float32, {n}, wrapped(c.values, kRows));
  }
}

TEST(IndexTypes, GatherRefusesPositionsPastTheAxis) {
  struct Case {
    ScalarType type;
    double value;
    int64_t rows;
    std::string message;
  };
  // Each case gathers index 0 and then one bad value. The message shows the value after adding the
  // row count once, for example int8 -128 + 100 = -28 and int16 -32768 + 200 = -32568. A value
  // that is still negative after that addition is refused.
  const std::vector<Case> cases = {
      {ScalarType::uint8, 255, 200, "Layer L of type Gather: index 255 is out of range [0, 200)"},
      {ScalarType::uint8, 200, 200, "Layer L of type Gather: index 200 is out of range [0, 200)"},
      {ScalarType::int8, -128, 100, "Layer L of type Gather: index -28 is out of range [0, 100)"},
      {ScalarType::int16, 32767, 200, "Layer L of type Gather: index 32767 is out of range [0, 200)"},
      {ScalarType::int16, -32768, 200, "Layer L of type Gather: index -32568 is out of range [0, 200)"},
      {ScalarType::int64, -9223372036854775808.0, 200,
       "Layer L of type Gather: index -9223372036854775608 is out of range [0, 200)"},
      // Floats past the int64 range read as its lowest value.
      {ScalarType::float64, 1e300, 200, "Layer L of type Gather: index -9223372036854775808 is out of range [0, 200)"},
      {ScalarType::float32, 3e38, 200, "Layer L of type Gather: index -9223372036854775808 is out of range [0, 200)"},
  };
  const OpDesc op = layer("Gather", {{"axis", 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    StatusCode status;
    // A refused run returns an undefined tensor along with Model_PredictError, and exactly one
    // error is logged.
    EXPECT_FALSE(op.runCPU({f32({c.rows}, iota(static_cast<size_t>(c.rows))), make(c.type, {2}, {0, c.value})}, status)
                     .defined());
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
  }
}

TEST(IndexTypes, GatherNDReadsEveryTypeOverItsRange) {
  const OpDesc op = layer("GatherND", {{"batch_dims", 0}});
  for (const auto& c : positionsOfEveryType()) {
    SCOPED_TRACE(typeName(c.type));
    const auto n = static_cast<int64_t>(c.values.size());
    Tensor out;
    // One-element tuples into rank-1 rows select single elements, so the output has shape [n].
    EXPECT_EQ(op.predictGatherND(rows(), make(c.type, {n, 1}, c.values), 0, out), StatusCode::OK);
    expectTensor(out, ScalarType::float32, {n}, wrapped(c.values, kRows));
  }
  // Past an axis of 200: uint8 255 (as int8 it would be -1, a valid position), the int64
  // limits and floats past every integer range.
  const std::vector<TypedIndices> past = {{ScalarType::uint8, {255}},
                                          {ScalarType::int64, {-9223372036854775808.0}},
                                          {ScalarType::int64, {4611686018427387904.0}},
                                          {ScalarType::float32, {-3e38}},
                                          {ScalarType::float64, {1e300}}};
  // GatherND refuses each value with its generic bounds message, where Gather logs the offending
  // value.
  for (const auto& c : past) {
    SCOPED_TRACE(typeName(c.type));
    LogCapture log;
    Tensor out;
    EXPECT_EQ(op.predictGatherND(f32({200}, iota(200)), make(c.type, {1, 1}, c.values), 0, out),
              StatusCode::Model_PredictError);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"The value of indices is out of bounds of data."});
  }
}

TEST(IndexTypes, ScatterNDWritesAtEveryTypesPositions) {
  const OpDesc op = layer("ScatterND", {{"reduction", "none"}});
  // zeros is shared by every type, and each type's expected vector starts from all zeros. The
  // check therefore also needs each call to leave zeros unchanged.
  const Tensor zeros = f32({kRows}, std::vector<double>(kRows, 0));
  for (const auto& c : positionsOfEveryType()) {
    SCOPED_TRACE(typeName(c.type));
    std::vector<double> at;
    // Only non-negative values are used as positions. The distinct updates 1, 2, ... let the check
    // see that each lands at its own position and nowhere else.
    for (const double v : c.values)
      if (v >= 0) at.push_back(v);
    const auto n = static_cast<int64_t>(at.size());
    std::vector<double> updates(at.size());
    for (size_t i = 0; i < at.size(); ++i) updates[i] = static_cast<double>(i + 1);
    Tensor out;
    // ASSERT stops the test at the first refused type, before the expected vector is compared.
    ASSERT_EQ(op.predictScatterND({zeros, f32({n}, updates), make(c.type, {n, 1}, at)}, out), StatusCode::OK);
    std::vector<double> expected(kRows, 0);
    for (size_t i = 0; i < at.size(); ++i) expected[static_cast<size_t>(at[i])] = updates[i];
    EXPECT_EQ(values(out), expected);
  }
}

TEST(IndexTypes, ShapeTensorsOfEveryType) {
  struct Case {
    ScalarType type;
    double size;  // the type's largest or a value past the int8 range
  };
  // uint8 255 and int8 127 are those types' maxima, and 300 exceeds the int8 range. Every shape
  // read from these must be [2, size], with no sign or width loss.
  const std::vector<Case> cases = {{ScalarType::uint8, 255},   {ScalarType::int8, 127},    {ScalarType::int16, 300},
                                   {ScalarType::int32, 300},   {ScalarType::int64, 300},   {ScalarType::float32, 300},
                                   {ScalarType::float64, 300}};
  const OpDesc expand = layer("Expand");
  const OpDesc constant = layer("ConstantOfShape", {{"value", 1.5}});
  const OpDesc topk = layer("TopKIndices", {{"axis", 0}, {"largest", true}, {"sorted", true}});
  // Scores 0 to 399 leave room for the largest count, 300.
  const Tensor scores = f32({400}, iota(400));
  for (const auto& c : cases) {
    SCOPED_TRACE(typeName(c.type));
    const Tensor sizes = make(c.type, {2}, {2, c.size});
    const std::vector<int64_t> shape = {2, static_cast<int64_t>(c.size)};
    StatusCode status;
    // Expand of a [1, 1] tensor by sizes (2, size) must broadcast it to [2, size].
    const Tensor e = expand.runCPU({f32({1, 1}, {7}), sizes}, status);
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_TRUE(e.defined());
    EXPECT_EQ(e.shape(), shape);
    // ConstantOfShape takes the sizes tensor as its only input and must give the same shape.
    const Tensor k = constant.runCPU({sizes}, status);
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_TRUE(k.defined());
    EXPECT_EQ(k.shape(), shape);
    // The count of the top-k layer is read from a float32 or int64 first element; other
    // types read as 0, and say so.
    const bool readable = c.type == ScalarType::float32 || c.type == ScalarType::int64;
    LogCapture log;
    const Tensor t = topk.runCPU({scores, make(c.type, {1}, {c.size})}, status);
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_TRUE(t.defined());
    // A readable count k gives k indices. Any other type gives an empty result, logs one error and
    // still reports OK.
    EXPECT_EQ(t.shape(), std::vector<int64_t>{readable ? static_cast<int64_t>(c.size) : 0});
    EXPECT_EQ(log.texts(spdlog::level::err).size(), readable ? 0u : 1u);
  }
}

TEST(IndexTypes, IndexHelpersOverEveryType) {
  for (const auto& c : positionsOfEveryType()) {
    SCOPED_TRACE(typeName(c.type));
    // Every value, negatives included, must come back unchanged as a scalar int64 entry, so no
    // type's range is narrowed.
    const auto entries = OpDesc::makeTensorIndices(make(c.type, {static_cast<int64_t>(c.values.size())}, c.values));
    ASSERT_EQ(entries.size(), c.values.size());
    for (size_t i = 0; i < entries.size(); ++i) expectTensor(entries[i].mTensor, ScalarType::int64, {}, {c.values[i]});
  }
  // Positions 0, 1, ... up to each type's largest value (at most 1000) name themselves.
  for (const auto& [type, count] : std::vector<std::pair<ScalarType, int64_t>>{
           {ScalarType::uint8, 256}, {ScalarType::int8, 128}, {ScalarType::int16, 1000}, {ScalarType::int32, 1000}}) {
    SCOPED_TRACE(typeName(type));
    // uint8 runs to 255 and int8 to 127, their largest values, while int16 and int32 stop at 1000.
    // Each [count, 1] tensor lists positions in order, so the check must return true.
    EXPECT_TRUE(OpDesc::checkSimpleScatterND(make(type, {count, 1}, iota(static_cast<size_t>(count)))));
  }
  // Only negative values move: unsigned values past the signed maximum stay.
  struct Case {
    ScalarType type;
    int32_t size;
    std::vector<double> before, after;
  };
  // Only negatives get the size added: int8 -100 + 100 = 0, int16 -32768 + 32767 = -1, and int32
  // -1 + INT32_MAX = 2147483646. uint8 128 and 255 stay as they are.
  const std::vector<Case> cases = {
      {ScalarType::uint8, 100, {128, 255, 0}, {128, 255, 0}},
      {ScalarType::int8, 100, {-128, -100, -1, 127}, {-28, 0, 99, 127}},
      {ScalarType::int8, 128, {-128, -1}, {0, 127}},
      {ScalarType::int16, 32767, {-32768, -1, 32767}, {-1, 32766, 32767}},
      {ScalarType::int32, INT32_MAX, {-2147483648.0, -1, 2147483647.0}, {-1, 2147483646.0, 2147483647.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(typeName(c.type));
    Tensor idx = make(c.type, {static_cast<int64_t>(c.before.size())}, c.before);
    OpDesc::wrapNegativeIndices(idx, c.size);
    EXPECT_EQ(values(idx), c.after);
  }
}

// The Cast layer into every type it names, from integers at and past each type's ends and
// from floats past the 32-bit range (integers keep their low bytes; floats truncate to 32 bits
// first, and to the lowest value when out of that range, except into int64).
TEST(IndexTypes, CastIntoEveryNamedType) {
  // Integer inputs sit at and just past the 8-bit and 32-bit limits. The float inputs are a
  // fraction, a negative fraction, a value past int32 and negative zero.
  const std::vector<double> ints = {-1, 127, 128, 255, 256, -128, -129, 2147483648.0, -2147483649.0};
  const std::vector<double> floats = {300.5, -1.5, 3e9, -0.0};
  struct Case {
    const char* name;
    ScalarType type;
    std::vector<double> fromInts, fromFloats;
  };
  // uint8 keeps low bytes, so -1 gives 255 and 256 gives 0. int32 2147483648 wraps to -2147483648.
  // 300.5 truncates to 300, whose low byte is 44. 3e9 becomes the int32 lowest value, whose low
  // byte is 0. bool maps every non-zero to 1 and -0.0 to 0.
  const std::vector<Case> cases = {
      {"uint8", ScalarType::uint8, {255, 127, 128, 255, 0, 128, 127, 0, 255}, {44, 255, 0, 0}},
      {"int8", ScalarType::int8, {-1, 127, -128, -1, 0, -128, 127, 0, -1}, {44, -1, 0, 0}},
      {"int32", ScalarType::int32, {-1, 127, 128, 255, 256, -128, -129, -2147483648.0, 2147483647}, {300, -1, -2147483648.0, 0}},
      {"int64", ScalarType::int64, ints, {300, -1, 3e9, 0}},
      {"float32", ScalarType::float32, {-1, 127, 128, 255, 256, -128, -129, 2147483648.0, -2147483648.0}, floats},
      {"float64", ScalarType::float64, ints, floats},
      {"bool", ScalarType::bool_, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpDesc op = layer("Cast", {{"data_type", c.name}});
    StatusCode status;
    expectTensor(op.runCPU({i64({9}, ints)}, status), c.type, {9}, c.fromInts);
    expectTensor(op.runCPU({make(ScalarType::float64, {4}, floats)}, status), c.type, {4}, c.fromFloats);
    EXPECT_EQ(status, StatusCode::OK);
  }
}

}  // namespace
}  // namespace norvalis::testing
