/*
 * Builds tensors filled with constants, a range or random values, joins and splits tensors along
 * one dimension, and reads .npy files into float32 tensors. Each constant fill goes through a
 * per-dtype kernel that writes one prototype element, and fillElements then repeats it over every
 * element with the dtype's run-copy kernel and a source step of zero. concatenate allocates one
 * output and writes each input into its slice with copy_, and stack reuses concatenate after
 * adding a dimension to each input. The .npy reader checks the magic and version, parses the
 * header's descr, fortran_order and shape, and checks sizes against the bytes left in the file. It
 * then either reads float32 data directly or converts each stored element to float32.
 */
#include "tessark/free_functions.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "tessark/indexing.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

// Writes the compile-time constant V as a T into p; the bool entries of the tables use uint8_t, so
// true is stored as the byte 1.
template <typename T, T V>
void fillConst(void* p) {
  const T v = V;
  std::memcpy(p, &v, sizeof(v));
}
void fillOneF32(void* p) {
  const float v = 1.0f;
  std::memcpy(p, &v, sizeof(v));
}
void fillOneF64(void* p) {
  const double v = 1.0;
  std::memcpy(p, &v, sizeof(v));
}
// All-zero bytes are the float and double encoding of +0.0, so a memset writes the zero directly.
void fillZeroF32(void* p) { std::memset(p, 0, 4); }
void fillZeroF64(void* p) { std::memset(p, 0, 8); }

// Writes one element prepared in `proto` into every element of t.
void fillElements(Tensor& t, const void* proto) {
  if (t.numel() == 0) return;
  const CopyRunKernel copy = copyRunKernels[static_cast<uint8_t>(t.dtype())];
  IterCore it(t, true);
  const IterCore end(t, false);
  // Each contiguous run of n elements is copied from proto with a source step of 0, so the same
  // prototype bytes land in every element; it.step() gives the destination stride of the run.
  walkRuns(end, [&](int64_t n) { copy(it.ptr(), it.step(), proto, 0, n); }, it);
}

}  // namespace

// Kernels are looked up by the numeric value of the tensor's ScalarType, so entry order must
// follow that enumeration; the entries here run uint8, int8, int16, int32, int64, float32,
// float64, bool.
const FillOpTable onesFill = {"ones",
                              {fillConst<uint8_t, 1>, fillConst<int8_t, 1>, fillConst<int16_t, 1>,
                               fillConst<int32_t, 1>, fillConst<int64_t, 1>, fillOneF32, fillOneF64,
                               fillConst<uint8_t, 1>}};
const FillOpTable zerosFill = {"zeros",
                               {fillConst<uint8_t, 0>, fillConst<int8_t, 0>, fillConst<int16_t, 0>,
                                fillConst<int32_t, 0>, fillConst<int64_t, 0>, fillZeroF32, fillZeroF64,
                                fillConst<uint8_t, 0>}};

void Tensor::fillWith(const FillOpTable& table) {
  if (!defined()) {
    SPDLOG_ERROR("fillWith: the tensor is undefined");
    return;
  }
  // A null kernel marks a dtype the table does not support; the call logs it and leaves the tensor
  // as it was.
  const FillKernel kernel = table.kernels[static_cast<uint8_t>(dtype())];
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name, scalarTypeName(dtype()));
    return;
  }
  // Eight bytes hold the widest element (int64 or double) and the alignment matches it; only the
  // first itemsize bytes are written and copied.
  alignas(8) unsigned char proto[8];
  kernel(proto);
  fillElements(*this, proto);
}

Tensor ones(const int64_t* shape, int ndim, TensorOptions options) {
  Tensor t(shape, ndim, options);
  // A failed construction gives an undefined tensor, which is returned as is rather than filled.
  if (t.defined()) t.fillWith(onesFill);
  return t;
}

Tensor zeros(const int64_t* shape, int ndim, TensorOptions options) {
  Tensor t(shape, ndim, options);
  if (t.defined()) t.fillWith(zerosFill);
  return t;
}

Tensor full(const int64_t* shape, int ndim, float value) {
  // The dtype is always float32, so the address of the float argument serves directly as the
  // four-byte prototype.
  Tensor t(shape, ndim, ScalarType::float32);
  if (t.defined()) fillElements(t, &value);
  return t;
}

Tensor arange(int start, int end, int step) {
  if (step == 0) {
    SPDLOG_ERROR("arange: step must not be 0");
    return Tensor();
  }
  // ceil((end - start) / step) in 64-bit, 0 when the range is empty in the step's direction.
  const int64_t span = static_cast<int64_t>(end) - start;
  const int64_t s = step;
  int64_t count = 0;
  // For start 0, end 10, step 3: span 10, count (10 + 2) / 3 = 4, giving 0, 3, 6, 9. For start 5,
  // end 0, step -2: span -5, count (5 + 2 - 1) / 2 = 3, giving 5, 3, 1. Opposite signs of span and
  // step leave count 0.
  if (s > 0 && span > 0) count = (span + s - 1) / s;
  if (s < 0 && span < 0) count = (-span + -s - 1) / -s;
  Tensor t(&count, 1, ScalarType::int64);
  if (!t.defined()) return t;
  auto* p = static_cast<int64_t*>(t.data());
  // Values are computed in 64 bits and stay between start and end, so the int64 output holds every
  // one.
  for (int64_t i = 0; i < count; ++i) p[i] = start + i * s;
  return t;
}

Tensor rand(const int64_t* shape, int ndim) {
  // A new generator is seeded from std::random_device on every call, so results cannot be
  // reproduced by seeding.
  std::random_device source;
  std::mt19937 gen(static_cast<std::mt19937::result_type>(source()));
  Tensor t(shape, ndim, ScalarType::float32);
  if (!t.defined()) return t;
  auto* p = static_cast<float*>(t.data());
  const int64_t n = t.numel();
  for (int64_t i = 0; i < n; ++i) {
    const double x1 = gen();
    const double x2 = gen();
    // Two 32-bit draws form one 64-bit-wide integer, x2 as the high half and x1 as the low, which
    // the constant scales down; a product that reaches 1.0 is stored as 1.0f.
    const double u = (x2 * 4294967296.0 + x1) * 5.421010862427522e-20;
    p[i] = u >= 1.0 ? 1.0f : static_cast<float>(u);
  }
  return t;
}

Tensor concatenate(const Tensor* tensors, int n, int64_t dim) {
  if (n < 1 || tensors == nullptr) {
    SPDLOG_ERROR("concatenate: no tensors given");
    return Tensor();
  }
  const Tensor& first = tensors[0];
  // The output shape starts as the first tensor's shape and only entry dim is accumulated; the
  // output also takes the first tensor's options, dtype included.
  std::vector<int64_t> shape(first.shape());
  if (dim < 0 || dim >= first.ndim()) {
    SPDLOG_ERROR("concatenate: dim ({}) is out of range (ndim: {})", dim, first.ndim());
    return Tensor();
  }
  for (int i = 1; i < n; ++i) {
    if (dim >= tensors[i].ndim()) {
      SPDLOG_ERROR("concatenate: dim ({}) is out of range for tensor {} (ndim: {})", dim, i, tensors[i].ndim());
      return Tensor();
    }
    // The joined extent is summed with an overflow check; extents 2, 3 and 4 along dim give 9.
    if (__builtin_add_overflow(shape[dim], tensors[i].shape()[dim], &shape[dim])) {
      SPDLOG_ERROR("concatenate: the joined size overflows");
      return Tensor();
    }
  }
  Tensor out(shape.data(), static_cast<int>(shape.size()), first.options());
  if (!out.defined()) return out;
  // Only entry dim is set for each input; the other entries stay default-constructed TensorIndex
  // values.
  std::vector<TensorIndex> entries(shape.size());
  int64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    const Tensor& t = tensors[i];
    const int64_t len = t.shape()[dim];
    // Each input lands at [offset, offset + len) along dim; with extents 2 and 3, the second goes
    // to [2, 5).
    entries[dim] = TensorIndex::slice(offset, offset + len);
    Tensor slot = out.index(entries.data(), entries.size());
    // A tensor that copy_ refuses leaves its slice zero-filled, not stale.
    std::vector<int64_t> ratio;
    if (t.dtype() != out.dtype() || !isBroadcastableTo(slot.shape().data(), static_cast<int>(slot.ndim()),
                                                       t.shape().data(), static_cast<int>(t.ndim()), ratio)) {
      slot.fillWith(zerosFill);
    }
    slot.copy_(t);
    offset += len;
  }
  return out;
}

Tensor stack(const Tensor* tensors, int n, int64_t dim) {
  if (n < 1 || tensors == nullptr) {
    SPDLOG_ERROR("stack: no tensors given");
    return Tensor();
  }
  std::vector<Tensor> list;
  list.reserve(static_cast<size_t>(n));
  // Each input gains a size-1 dimension at dim and the results are joined along it, so n inputs of
  // shape (A, B) with dim 0 give (n, A, B).
  for (int i = 0; i < n; ++i) list.push_back(tensors[i].unsqueeze(dim));
  return concatenate(list.data(), n, dim);
}

std::vector<Tensor> split(const Tensor& x, const int64_t* sizes, int n, int64_t dim) {
  std::vector<Tensor> out;
  if (dim < 0 || dim >= x.ndim()) {
    SPDLOG_ERROR("Dim ({})is too big. Ndim is {}.", dim, x.ndim());
    return out;
  }
  if (n < 0) {
    SPDLOG_ERROR("split: the number of pieces ({}) is negative", n);
    return out;
  }
  // sizes is read only when n is positive; each size must be non-negative and the running total
  // must fit int64.
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    if (sizes[i] < 0 || __builtin_add_overflow(sum, sizes[i], &sum)) {
      SPDLOG_ERROR("split: size ({}) of piece {} is invalid", sizes[i], i);
      return out;
    }
  }
  // A total that differs from the extent is only logged; slicing continues.
  if (sum != x.shape()[dim]) {
    SPDLOG_ERROR("Sum of split_size ({}) does not equal to tensor's size ({}).", sum, x.shape()[dim]);
  }
  out.reserve(static_cast<size_t>(n));
  // Only entry dim is set per piece, to [offset, offset + size); sizes 2 and 3 on an extent of 5
  // give [0, 2) and [2, 5).
  std::vector<TensorIndex> entries(static_cast<size_t>(x.ndim()));
  int64_t offset = 0;
  for (int i = 0; i < n; ++i) {
    // A piece past the dimension's end is refused by the slice check (undefined tensor).
    entries[dim] = TensorIndex::slice(offset, offset + sizes[i]);
    out.push_back(x.index(entries.data(), entries.size()));
    offset += sizes[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// .npy reader

namespace detail {

namespace {

// A zero-length read succeeds without calling fread, so an empty header or empty data does not
// count as a short read.
bool readExact(std::FILE* f, void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

// One shape entry: leading blanks, decimal digits, trailing blanks. Entries must fit a
// non-negative 32-bit value.
bool parseEntry(std::string_view s, int64_t& value) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // One leading '+' is accepted, while a '-' fails the digit check. " 12 " yields 12; "", " " and
  // "1 2" are rejected.
  if (i < s.size() && s[i] == '+') ++i;
  const size_t digits = i;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Stopping as soon as the value passes INT32_MAX keeps v * 10 far from int64 overflow however
    // many digits follow.
    if (v > INT32_MAX) return false;
  }
  if (i == digits) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i != s.size()) return false;
  value = v;
  return true;
}

// The shape tuple between the header's first '(' and the ')' after it.
bool parseShape(std::string_view header, std::vector<int64_t>& shape) {
  const size_t open = header.find('(');
  if (open == std::string_view::npos) return false;
  const size_t close = header.find(')', open + 1);
  if (close == std::string_view::npos) return false;
  std::string_view tuple = header.substr(open + 1, close - open - 1);
  shape.clear();
  // "(2, 3)" gives [2, 3], "(3,)" gives [3], and "()" leaves the shape empty, which readNpy counts
  // as one element.
  while (!tuple.empty()) {
    const size_t comma = tuple.find(',');
    const std::string_view entry = tuple.substr(0, comma);
    int64_t v = 0;
    if (!parseEntry(entry, v)) {
      // Only blanks after a trailing comma end the tuple, as in "(3,)".
      if (entry.find_first_not_of(" \t") == std::string_view::npos && !shape.empty() &&
          comma == std::string_view::npos) {
        break;
      }
      return false;
    }
    shape.push_back(v);
    if (comma == std::string_view::npos) break;
    tuple.remove_prefix(comma + 1);
  }
  return true;
}

// Element type of the stored data, from the header's descr.
struct NpyDescr {
  char kind = 'f';  // 'f' float, 'i' signed, 'u' unsigned, 'b' bool
  int size = 4;
  bool bigEndian = false;
};

// The text after "'key':" (or "\"key\":") in the header dictionary, blanks skipped;
// false when the key is absent.
bool findValue(std::string_view header, std::string_view key, std::string_view& value) {
  // Single quotes are tried first; a key found there but not followed by ':' fails at once without
  // trying double quotes. The value runs to the header's end, so callers read only its prefix.
  for (const char quote : {'\'', '"'}) {
    const std::string quoted = std::string(1, quote) + std::string(key) + quote;
    size_t at = header.find(quoted);
    if (at == std::string_view::npos) continue;
    at = header.find_first_not_of(" \t", at + quoted.size());
    if (at == std::string_view::npos || header[at] != ':') return false;
    at = header.find_first_not_of(" \t", at + 1);
    value = at == std::string_view::npos ? std::string_view() : header.substr(at);
    return true;
  }
  return false;
}

// descr: a quoted type string with a byte order ('<', '>', or '|' for one-byte types),
// a kind and a size: f4, f8, i1, u1, i2, u2, i4, u4, i8, u8, b1. No descr is '<f4'.
// fortran_order: True or False; none is False.
bool parseLayout(std::string_view header, NpyDescr& descr, bool& fortran) {
  descr = NpyDescr{};
  fortran = false;
  std::string_view value;
  if (findValue(header, "descr", value)) {
    // close == 4 admits exactly three characters between the quotes, as in '<f4'; the size is the
    // single digit after the kind.
    if (value.empty() || (value[0] != '\'' && value[0] != '"')) return false;
    const size_t close = value.find(value[0], 1);
    if (close != 4) return false;
    const char order = value[1], kind = value[2], digit = value[3];
    const int size = digit - '0';
    const bool known = (kind == 'f' && (size == 4 || size == 8)) ||
                       ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                       (kind == 'b' && size == 1);
    if (!known) return false;
    // '|' is allowed only for one-byte types. bigEndian is set only for '>', so '<' and '|' both
    // read as little-endian, which makes no difference for one byte.
    if (order != '<' && order != '>' && !(order == '|' && size == 1)) return false;
    descr = NpyDescr{kind, size, order == '>'};
  }
  if (findValue(header, "fortran_order", value)) {
    // A word must be followed by the value's end or one of , } blank tab newline, so "Trueish" is
    // rejected while "True," and "True}" match.
    const auto word = [&](std::string_view w) {
      return value.substr(0, w.size()) == w &&
             (value.size() == w.size() || std::string_view(",} \t\n").find(value[w.size()]) != std::string_view::npos);
    };
    if (word("True")) fortran = true;
    else if (!word("False")) return false;
  }
  return true;
}

template <typename T>
float loadElement(const unsigned char* p, bool swap) {
  // A bool element is one byte, and any non-zero byte gives 1.0f.
  if constexpr (std::is_same_v<T, bool>) {
    return *p != 0 ? 1.0f : 0.0f;
  } else {
    // Bytes are copied out before the optional reverse, so unaligned file data is never read
    // through a T pointer.
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (swap) std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return static_cast<float>(v);
  }
}

// Converts count elements stored in file order into dst (row-major). In Fortran order
// the file walks the first dimension fastest.
template <typename T>
void convertElements(const unsigned char* src, uint64_t count, bool swap, const std::vector<int64_t>& shape,
                     bool fortran, float* dst) {
  // kSize is 1 for bool because each .npy boolean takes one byte whatever sizeof(bool) is.
  constexpr size_t kSize = std::is_same_v<T, bool> ? 1 : sizeof(T);
  // C order, and any shape of at most one dimension, already store elements in dst order.
  if (!fortran || shape.size() <= 1) {
    for (uint64_t i = 0; i < count; ++i) dst[i] = loadElement<T>(src + i * kSize, swap);
    return;
  }
  const size_t n = shape.size();
  std::vector<int64_t> stride(n, 1), index(n, 0);
  // stride holds the row-major strides of dst; index tracks the file position as an odometer with
  // dimension 0 turning fastest.
  for (size_t k = n - 1; k > 0; --k) stride[k - 1] = stride[k] * shape[k];
  int64_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    dst[pos] = loadElement<T>(src + i * kSize, swap);
    for (size_t k = 0; k < n; ++k) {
      if (++index[k] < shape[k]) {
        pos += stride[k];
        break;
      }
      // When dimension k wraps, pos steps back to that dimension's start and the carry moves to k
      // + 1. For shape (2, 3) with strides (3, 1), file elements go to dst 0, 3, 1, 4, 2, 5.
      pos -= (shape[k] - 1) * stride[k];
      index[k] = 0;
    }
  }
}

void convertNpy(const unsigned char* src, uint64_t count, const NpyDescr& d, const std::vector<int64_t>& shape,
                bool fortran, float* dst) {
  // Bytes are reversed only for multi-byte types whose stored byte order differs from the host's.
  const bool swap = d.size > 1 && d.bigEndian != (std::endian::native == std::endian::big);
  switch (d.kind) {
    case 'f':
      if (d.size == 4) return convertElements<float>(src, count, swap, shape, fortran, dst);
      return convertElements<double>(src, count, swap, shape, fortran, dst);
    case 'i':
      if (d.size == 1) return convertElements<int8_t>(src, count, swap, shape, fortran, dst);
      if (d.size == 2) return convertElements<int16_t>(src, count, swap, shape, fortran, dst);
      if (d.size == 4) return convertElements<int32_t>(src, count, swap, shape, fortran, dst);
      return convertElements<int64_t>(src, count, swap, shape, fortran, dst);
    case 'u':
      if (d.size == 1) return convertElements<uint8_t>(src, count, swap, shape, fortran, dst);
      if (d.size == 2) return convertElements<uint16_t>(src, count, swap, shape, fortran, dst);
      if (d.size == 4) return convertElements<uint32_t>(src, count, swap, shape, fortran, dst);
      return convertElements<uint64_t>(src, count, swap, shape, fortran, dst);
    default:
      // Only kind 'b' reaches here, since parseLayout accepts no other kind.
      return convertElements<bool>(src, count, swap, shape, fortran, dst);
  }
}

// Bytes from the current position to the end of the file, or -1 when the stream
// cannot tell.
int64_t bytesLeft(std::FILE* f) {
  // Seeks to the end and back; a stream that cannot tell or seek, such as a pipe, gives -1.
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, here, SEEK_SET) != 0) return -1;
  return end - here;
}

}  // namespace

bool readNpy(std::FILE* f, Tensor& out) {
  static constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  unsigned char magic[6];
  if (!readExact(f, magic, 6) || std::memcmp(magic, kMagic, 6) != 0) return false;
  // Later major versions have a 4-byte header length: read as this layout they would
  // give shifted data.
  unsigned char version[2];
  if (!readExact(f, version, 2) || version[0] != 1) return false;
  unsigned char len[2];
  if (!readExact(f, len, 2)) return false;
  const size_t hlen = static_cast<size_t>(len[0]) | (static_cast<size_t>(len[1]) << 8);
  // The two length bytes are little-endian; a length above 255 is refused so the header fits the
  // fixed 256-byte buffer.
  if (hlen > 255) return false;
  char header[256];
  if (!readExact(f, header, hlen)) return false;
  std::vector<int64_t> shape;
  NpyDescr descr;
  bool fortran = false;
  // The layout is parsed before the shape; if either fails, out is left untouched.
  if (!parseLayout(std::string_view(header, hlen), descr, fortran)) return false;
  if (!parseShape(std::string_view(header, hlen), shape)) return false;

  // Element count and byte size, checked against what the file holds before allocating.
  uint64_t count = 1;
  for (int64_t s : shape) {
    // An empty shape gives count 1, a scalar; any zero extent gives 0.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(s), &count)) return false;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(descr.size), &bytes) ||
      bytes > static_cast<uint64_t>(INT64_MAX) || count > static_cast<uint64_t>(INT64_MAX) / 4) {
    return false;
  }
  const int64_t left = bytesLeft(f);
  // A known length shorter than the data is refused before any allocation; an unknown length (-1)
  // goes on to the chunked read.
  if (left >= 0 && static_cast<uint64_t>(left) < bytes) return false;
  // Native-order float32 in C order, or with at most one dimension, needs no conversion and is
  // read straight into the tensor, but only when the length is known, so the allocation is bounded
  // by the file size.
  const bool asStored = descr.kind == 'f' && descr.size == 4 &&
                        descr.bigEndian == (std::endian::native == std::endian::big) &&
                        (!fortran || shape.size() <= 1);
  if (asStored && left >= 0) {
    Tensor t(shape.data(), static_cast<int>(shape.size()), ScalarType::float32);
    if (!t.defined()) return false;
    if (!readExact(f, t.data(), static_cast<size_t>(bytes))) return false;
    out = t;
    return true;
  }
  // Data to convert, or a stream of unknown length: read the bytes first, in chunks, so a
  // short stream allocates nothing big.
  std::vector<unsigned char> data;
  if (left >= 0) data.reserve(static_cast<size_t>(bytes));
  constexpr size_t kChunk = 1 << 20;
  // With 1 MiB chunks, a stream that ends early fails after growing the buffer at most one chunk
  // past the bytes it held.
  while (data.size() < bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - data.size()));
    const size_t at = data.size();
    data.resize(at + want);
    if (!readExact(f, data.data() + at, want)) return false;
  }
  Tensor t(shape.data(), static_cast<int>(shape.size()), ScalarType::float32);
  if (!t.defined()) return false;
  // A zero count skips conversion, since an empty vector's data() may be null.
  if (count != 0) convertNpy(data.data(), count, descr, shape, fortran, static_cast<float*>(t.data()));
  out = t;
  return true;
}

}  // namespace detail

Tensor loadNpy(const char* path) {
  std::string reason;
  // A null path, a failed open or a failed fdopen each end the process with status 2; the
  // descriptor is closed by hand only when fdopen fails after a successful open.
  const int fd = path != nullptr ? basekit::openRegularFile(path, reason) : -1;
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    std::exit(2);
  }
  Tensor out;
  const bool ok = detail::readNpy(f, out);
  std::fclose(f);
  // A file that readNpy rejects also ends the process with status 2, after the stream is closed.
  if (!ok) std::exit(2);
  return out;
}

}  // namespace norvalis::tessark
