// GatherND, ScatterND and the index helpers.
#include "host_ops/fixtures.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// Row-major values of a [2, 3] tensor: row 0 holds 0, 1, 2 and row 1 holds 3, 4, 5.
const std::vector<double> kData23 = {0, 1, 2, 3, 4, 5};

TEST(GatherND, Cases) {
  const OpDesc op = layer("GatherND", {{"batch_dims", 0}});
  Tensor out;
  // Each one-element tuple selects a whole row. Tuple 1 gives 3, 4, 5 and tuple 0 gives 0, 1, 2,
  // so the output shape is [2] followed by the remaining data dimension [3].
  EXPECT_EQ(op.predictGatherND(f32({2, 3}, kData23), i64({2, 1}, {1, 0}), 0, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {2, 3}, {3, 4, 5, 0, 1, 2});
  // A full-length tuple picks one element: (1, 2) reads data[1][2] = 5, giving shape [1].
  EXPECT_EQ(op.predictGatherND(f32({2, 3}, kData23), i64({1, 2}, {1, 2}), 0, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {1}, {5});
  // Float indices truncate; -1 along a dimension of size 3 is position 2.
  EXPECT_EQ(op.predictGatherND(i64({2, 3}, kData23), f32({2, 2}, {0, -1, 1.9, -3}), 0, out), StatusCode::OK);
  // Tuple (0, -1) reads data[0][2] = 2. Tuple (1.9, -3) truncates to (1, 0) and reads 3. The
  // output keeps the data's int64 type.
  expectTensor(out, ScalarType::int64, {2}, {2, 3});
  // batchDims 1: data [2, 3, 4] (0 to 23), indices [2, 1, 1] -> [2, 1, 4], row data[b][indices[b][0][0]].
  EXPECT_EQ(op.predictGatherND(f32({2, 3, 4}, iota(24)), i64({2, 1, 1}, {2, 1}), 1, out), StatusCode::OK);
  // Batch 0 takes row 2 of its block 0 to 11, which is 8 to 11. Batch 1 takes row 1 of its block
  // 12 to 23, which is 16 to 19.
  expectTensor(out, ScalarType::float32, {2, 1, 4}, {8, 9, 10, 11, 16, 17, 18, 19});
  // No tuple at all: an empty tensor of the output shape.
  EXPECT_EQ(op.predictGatherND(f32({2, 3}, kData23), i64({0, 1}, {}), 0, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {0, 3}, {});
  // Non-contiguous data.
  EXPECT_EQ(op.predictGatherND(f32({2, 3}, kData23).transpose(0, 1), i64({1, 1}, {2}), 0, out), StatusCode::OK);
  // The transposed view is [3, 2], and its row 2 holds 2 and 5, so the gather follows the logical
  // view rather than the stored order.
  expectTensor(out, ScalarType::float32, {1, 2}, {2, 5});
}

TEST(GatherND, Refusals) {
  const OpDesc op = layer("GatherND", {{"batch_dims", 0}});
  struct Case {
    Tensor data, indices;
    int32_t batchDims;
    std::string message;
  };
  // Each case must fail with Model_PredictError and log exactly its own message. The cases cover
  // batchDims of 2 and -1 on rank-2 data, a tuple longer than the non-batch rank, a batch size
  // mismatch, indices past either end (-4 on size 3, 2 on size 2), a NaN float index and an
  // undefined operand.
  const std::vector<Case> cases = {
      {f32({2, 3}, kData23), i64({2, 1}, {0, 1}), 2, "Invalid dataRank: 2, indicesRank: 2, batchDims: 2"},
      {f32({2, 3}, kData23), i64({2, 1}, {0, 1}), -1, "Invalid dataRank: 2, indicesRank: 2, batchDims: -1"},
      {f32({2, 3}, kData23), i64({1, 3}, {0, 0, 0}), 0,
       "indices.size(-1) > dataRank - batchDims, indices.size(-1): 3, dataRank: 2, batchDims: 0"},
      {f32({2, 3}, kData23), i64({3, 1}, {0, 0, 0}), 1, "data.size(0) != indices.size(0), data.size(0): 2, indices.size(0): 3"},
      {f32({2, 3}, kData23), i64({1, 2}, {0, -4}), 0, "The value of indices is out of bounds of data."},
      {f32({2, 3}, kData23), i64({1, 2}, {2, 0}), 0, "The value of indices is out of bounds of data."},
      {f32({2, 3}, kData23), f32({1, 1}, {std::nan("")}), 0, "The value of indices is out of bounds of data."},
      {f32({2, 3}, kData23), Tensor(), 0, "Layer L of type GatherND is missing an operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // out starts as the single value 42, so the check after the call shows that a refusal leaves
    // the output untouched.
    Tensor out = f32({1}, {42});
    LogCapture log;
    EXPECT_EQ(op.predictGatherND(c.data, c.indices, c.batchDims, out), StatusCode::Model_PredictError);
    EXPECT_EQ(values(out), std::vector<double>{42});
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
  }
}

TEST(ScatterND, Cases) {
  const OpDesc op = layer("ScatterND", {{"reduction", "add"}});
  // zeros is reused across calls. The check after the first call shows the scatter writes into a
  // copy and leaves its data input unchanged.
  const Tensor zeros = f32({4}, {0, 0, 0, 0});
  Tensor out;
  // Inputs are ordered data, updates, indices: positions 1 and 3 receive 5 and 7.
  EXPECT_EQ(op.predictScatterND({zeros, f32({2}, {5, 7}), i64({2, 1}, {1, 3})}, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {4}, {0, 5, 0, 7});
  EXPECT_EQ(values(zeros), (std::vector<double>{0, 0, 0, 0}));
  // The later tuple wins; "reduction" is not consulted.
  EXPECT_EQ(op.predictScatterND({zeros, f32({2}, {5, 7}), i64({2, 1}, {1, 1})}, out), StatusCode::OK);
  // Both tuples name position 1, so 7 replaces 5 even though the reduction is add.
  expectTensor(out, ScalarType::float32, {4}, {0, 7, 0, 0});
  // A short tuple writes its value to the whole row; update values take the data's type.
  EXPECT_EQ(op.predictScatterND({i64({2, 3}, kData23), f32({1}, {9.7}), i64({1, 1}, {0})}, out), StatusCode::OK);
  // Tuple (0) covers row 0, so 9.7 fills all three of its elements and is truncated to 9 in int64.
  // Row 1 keeps 3, 4, 5.
  expectTensor(out, ScalarType::int64, {2, 3}, {9, 9, 9, 3, 4, 5});
  // No index tuple: the copy of the data.
  EXPECT_EQ(op.predictScatterND({zeros, f32({0}, {}), i64({0, 1}, {})}, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {4}, {0, 0, 0, 0});
  // A different data pointer shows the result is a new buffer even when nothing is scattered.
  EXPECT_NE(out.data(), zeros.data());
  // Constants of the record are copied too: data from the first constant.
  const OpDesc constData = layer("ScatterND", {{"reduction", "none"}, {"constant", {1, 2}}, {"is_const_first", true}});
  // Only updates and indices are passed. With is_const_first, the constant [1, 2] supplies the
  // data, and tuple 1 writes 8 over the 2.
  EXPECT_EQ(constData.predictScatterND({f32({1}, {8}), i64({1, 1}, {1})}, out), StatusCode::OK);
  expectTensor(out, ScalarType::float32, {2}, {1, 8});
  EXPECT_EQ(values(constData.mConstant), (std::vector<double>{1, 2}));
  // 2-D tuples into a [2, 3] tensor with [2, 1]-shaped tuples of updates.
  EXPECT_EQ(op.predictScatterND({f32({2, 3}, {0, 0, 0, 0, 0, 0}), f32({2, 1}, {3, 4}), i64({2, 1, 2}, {0, 2, 1, 0})},
                                out),
            StatusCode::OK);
  // Tuple (0, 2) receives 3 and tuple (1, 0) receives 4; the [2, 1] updates give one value per
  // tuple.
  expectTensor(out, ScalarType::float32, {2, 3}, {0, 0, 3, 4, 0, 0});
}

TEST(ScatterND, Refusals) {
  const OpDesc op = layer("ScatterND", {{"reduction", "none"}});
  struct Case {
    std::vector<Tensor> inputs;
    std::vector<double> written;  // the copy after the refusal
    std::string message;
  };
  // The output is checked after each refusal. In the second case position 0 already holds 1 when
  // index 3 fails, so earlier writes stay. The other cases leave the copy of the data unchanged.
  const std::vector<Case> cases = {
      {{f32({2, 3}, kData23), f32({1, 3}, {1, 2, 3}), i64({1, 1}, {0})}, kData23, "The length of tensors should be one"},
      {{f32({3}, {0, 0, 0}), f32({2}, {1, 2}), i64({2, 1}, {0, 3})}, {1, 0, 0},
       "ScatterND index 3 is out of range [0, 3) of data dimension 0"},
      {{f32({3}, {0, 0, 0}), f32({1}, {1}), i64({1, 1}, {-1})}, {0, 0, 0},
       "ScatterND index -1 is out of range [0, 3) of data dimension 0"},
      {{f32({3}, {0, 0, 0}), f32({1}, {1}), i64({1, 2}, {0, 0})}, {0, 0, 0},
       "ScatterND index tuples of length 2 exceed the data rank 1"},
      {{f32({3}, {0, 0, 0}), f32({3}, {1, 2, 3}), i64({2, 1}, {0, 1})}, {0, 0, 0},
       "ScatterND updates of shape [3] do not match the index positions [2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Tensor out;
    LogCapture log;
    EXPECT_EQ(op.predictScatterND(c.inputs, out), StatusCode::Model_PredictError);
    EXPECT_EQ(values(out), c.written);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
    // Messages of the per-position step name it.
    const bool perPosition = c.message.rfind("ScatterND index tuples", 0) != 0;
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().front().function, perPosition ? "operator()" : "updateScatterNDtensor");
  }
  LogCapture log;
  Tensor out;
  // Rank-0 indices are refused with a message that names the layer.
  EXPECT_EQ(op.predictScatterND({f32({3}, {0, 0, 0}), f32({1}, {1}), i64({}, {0})}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"Layer L of type ScatterND: indices need at least one dimension"});
}

TEST(IndexHelpers, WrapNegativeIndices) {
  Tensor idx = i64({4}, {-1, 0, 2, -3});
  // Size 3 is added to negative entries only: -1 becomes 2 and -3 becomes 0.
  OpDesc::wrapNegativeIndices(idx, 3);
  EXPECT_EQ(values(idx), (std::vector<double>{2, 0, 2, 0}));
  Tensor low = f32({1}, {-4});
  // -4 + 3 gives -1. The size is added once, so a value below -size stays negative.
  OpDesc::wrapNegativeIndices(low, 3);
  EXPECT_EQ(values(low), std::vector<double>{-1});
  OpDesc::wrapNegativeIndices(idx, 3);  // a second pass changes nothing
  EXPECT_EQ(values(idx), (std::vector<double>{2, 0, 2, 0}));
}

TEST(IndexHelpers, MakeTensorIndices) {
  // Each element becomes its own scalar int64 index entry; 1.9 truncates to 1.
  const auto entries = OpDesc::makeTensorIndices(f32({2}, {1.9, 3}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mType, tessark::TensorIndexType::Tensor);
  expectTensor(entries[0].mTensor, ScalarType::int64, {}, {1});
  expectTensor(entries[1].mTensor, ScalarType::int64, {}, {3});
  const Tensor scalar = i64({}, {2});
  const auto single = OpDesc::makeTensorIndices(scalar);
  ASSERT_EQ(single.size(), 1u);
  // A scalar int64 input yields one entry whose data pointer is the input's own.
  EXPECT_EQ(single[0].mTensor.data(), scalar.data());
}

TEST(IndexHelpers, CheckSimpleScatterND) {
  // In-order positions (0, 1, 2, or (0,0), (0,1), (1,0), (1,1)) pass the check, while a reordered
  // list fails. Empty indices pass.
  EXPECT_TRUE(OpDesc::checkSimpleScatterND(i64({3, 1}, {0, 1, 2})));
  EXPECT_FALSE(OpDesc::checkSimpleScatterND(i64({2, 1}, {1, 0})));
  EXPECT_TRUE(OpDesc::checkSimpleScatterND(i64({2, 2, 2}, {0, 0, 0, 1, 1, 0, 1, 1})));
  EXPECT_FALSE(OpDesc::checkSimpleScatterND(i64({2, 2, 1}, {0, 0, 1, 1})));  // tuples too short
  EXPECT_TRUE(OpDesc::checkSimpleScatterND(i64({0, 1}, {})));
  LogCapture log;
  // Rank-1 indices [5, 5] still return true but log one error.
  EXPECT_TRUE(OpDesc::checkSimpleScatterND(i64({2}, {5, 5})));
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"for ScatterND, invalid (large) dim: 1"});
}

}  // namespace
}  // namespace norvalis::testing
