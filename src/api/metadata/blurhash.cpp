/*
 * Computes the blurhash of a JPEG, PNG or GIF read from a byte source, or of raw RGB pixels,
 * without keeping the whole image except for interlaced PNGs. Blurhash picks the decoder from the
 * first bytes and replays them to it; the decoder checks the size, creates an Accumulator and
 * feeds it RGB rows, and Hash turns the sums into text. Input stands between the source and the C
 * libraries, so no exception of the source passes through their frames. Decoders report failure
 * through Decoded::error, and Blurhash alone turns that into a thrown error. JPEG and PNG errors
 * leave the library by longjmp, which is why buffers that must be freed live outside the
 * jumped-over frames.
 */
#include "api/metadata/blurhash.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numbers>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::metadata {

namespace {

constexpr int kCompX = 4;
// An interlaced PNG needs 3 bytes a pixel in memory at once, so this bound caps that buffer at
// 50,331,648 bytes.
constexpr uint64_t kMaxInterlacedPixels = 16'777'216;
constexpr int kCompY = 3;

// The components of the image summed row by row; rows may come in any order
// (interlaced GIFs), each once.
class Accumulator {
 public:
  // Both tables are filled once so that AddRow needs no cos for each pixel and no pow at all.
  // cosX_ holds one run of width values per horizontal component; component 0 is 1 everywhere,
  // which makes it a plain sum.
  Accumulator(int width, int height) : w_(width), h_(height), cosX_(kCompX * size_t(width)) {
    for (int i = 0; i < kCompX; ++i) {
      for (int x = 0; x < width; ++x) {
        cosX_[size_t(i) * size_t(width) + size_t(x)] = std::cos(std::numbers::pi * i * x / width);
      }
    }
    for (int v = 0; v < 256; ++v) {
      // Sums must be taken in linear light, so each of the 256 sRGB byte values is mapped to its
      // linear value in 0..1.
      const double c = v / 255.0;
      lin_[size_t(v)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
  }

  // Expects 3 bytes for each of the w_ pixels and y in 0..h_-1. The cosine product splits into an
  // x part and a y part, so the row is first summed over x and then weighted once per vertical
  // component. This also makes the order of rows irrelevant.
  void AddRow(int y, const unsigned char* rgb) {
    double row[kCompX][3] = {};
    for (int x = 0; x < w_; ++x) {
      const double r = lin_[rgb[3 * x]], g = lin_[rgb[3 * x + 1]], b = lin_[rgb[3 * x + 2]];
      for (int i = 0; i < kCompX; ++i) {
        const double c = cosX_[size_t(i) * size_t(w_) + size_t(x)];
        row[i][0] += c * r;
        row[i][1] += c * g;
        row[i][2] += c * b;
      }
    }
    for (int j = 0; j < kCompY; ++j) {
      const double cy = std::cos(std::numbers::pi * j * y / h_);
      for (int i = 0; i < kCompX; ++i) {
        for (int k = 0; k < 3; ++k) factors_[j][i][k] += cy * row[i][k];
      }
    }
  }

  std::string Hash() const;

 private:
  int w_, h_;
  std::vector<double> cosX_;
  std::array<double, 256> lin_{};
  double factors_[kCompY][kCompX][3] = {};
};

// A character's index is its digit value, so the order is part of the format: reordering would
// change the hashes.
constexpr char kBase83[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Appends exactly length digits, the highest first. Example: 100 in 2 digits is 1 * 83 + 17, which
// gives "1H". A value of 83^length or more would lose its upper digits through the modulo.
void encode83(std::string& out, int value, int length) {
  for (int i = 1; i <= length; ++i) {
    int divisor = 1;
    for (int k = 0; k < length - i; ++k) divisor *= 83;
    out += kBase83[(value / divisor) % 83];
  }
}

// Maps a linear value to a byte, rounding to the nearest: 0.5 gives 188. The clamp keeps the
// result in 0..255, so three of them pack into 24 bits without overlap.
int linearToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return int(v * 12.92 * 255 + 0.5);
  return int((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

// Takes the power of the magnitude and puts the sign back, since pow of a negative number with a
// fractional exponent is NaN.
double signPow(double v, double e) { return std::copysign(std::pow(std::fabs(v), e), v); }

// Yields 28 characters: 1 for the component counts, 1 for the scale, 4 for the average colour and
// 2 for each of the other 11 components. It only reads the sums, and expects every row to have
// been added.
std::string Accumulator::Hash() const {
  double f[kCompY * kCompX][3];
  const double pixels = double(w_) * double(h_);
  for (int j = 0; j < kCompY; ++j) {
    for (int i = 0; i < kCompX; ++i) {
      // Component 0 is the mean of the pixels; the cosine components carry a factor of 2 so that
      // they are amplitudes.
      const double norm = (i == 0 && j == 0) ? 1 : 2;
      for (int k = 0; k < 3; ++k) f[j * kCompX + i][k] = factors_[j][i][k] * norm / pixels;
    }
  }
  std::string out;
  // For 4 by 3 components this is 3 + 2 * 9 = 21, the digit "L".
  encode83(out, (kCompX - 1) + (kCompY - 1) * 9, 1);
  double actualMax = 0;
  for (int n = 1; n < kCompX * kCompY; ++n) {
    for (int k = 0; k < 3; ++k) actualMax = std::max(actualMax, std::fabs(f[n][k]));
  }
  // The largest amplitude is stored as a step of 1/166 and the rest are scaled by the stored
  // value, not the exact one, because a reader knows only that. Example: 0.5 gives floor(82.5) =
  // 82, and 83 / 166 is 0.5 again. An image of one colour gives about 0, and the clamp keeps the
  // digit valid.
  const int quantMax = int(std::clamp(std::floor(actualMax * 166 - 0.5), 0.0, 82.0));
  const double maxValue = (quantMax + 1) / 166.0;
  encode83(out, quantMax, 1);
  encode83(out,
           (linearToSrgb(f[0][0]) << 16) + (linearToSrgb(f[0][1]) << 8) + linearToSrgb(f[0][2]), 4);
  for (int n = 1; n < kCompX * kCompY; ++n) {
    int q[3];
    for (int k = 0; k < 3; ++k) {
      // Square root scaling gives small amplitudes finer steps. 0 becomes 9, the full positive
      // scale 18 and the full negative scale 0.
      q[k] = int(std::clamp(std::floor(signPow(f[n][k] / maxValue, 0.5) * 9 + 9.5), 0.0, 18.0));
    }
    // Three values of 0..18 form a number below 19^3 = 6859, which fits two digits (83^2 = 6889).
    encode83(out, q[0] * 19 * 19 + q[1] * 19 + q[2], 2);
  }
  return out;
}

// The source as the decoders see it: at most `limit` bytes when limit > 0,
// with a failure of the source kept for the message.
struct Input {
  const ByteSource* source;
  int64_t left;  // < 0: unlimited
  std::string failure;

  // Returns 0 at the end, at the limit and after an exception alike; only failure tells the last
  // case apart. The exception is caught here because the callers are callbacks of C libraries.
  size_t Read(char* buf, size_t n) {
    if (left == 0) return 0;
    if (left > 0 && int64_t(n) > left) n = size_t(left);
    size_t got = 0;
    try {
      got = (*source)(buf, n);
    } catch (const std::exception& e) {
      failure = e.what();
      return 0;
    }
    if (left > 0) left -= int64_t(got);
    return got;
  }
};

// What a decoder hands back: a message on failure; rows go into the
// accumulator it creates once the header is read.
struct Decoded {
  std::string error;
  std::vector<unsigned char> row;   // one RGB row
  std::vector<unsigned char> full;  // an interlaced PNG whole
  std::vector<unsigned char> line;  // one GIF line of palette indexes
  std::unique_ptr<Accumulator> acc;
};

// Sets the error and returns true when the image must not be decoded; to be called before anything
// is allocated by size. The product of two 32-bit sizes fits uint64_t.
bool tooLarge(Decoded& d, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) {
    d.error = "image has no pixels";
    return true;
  }
  if (w * h > kBlurhashMaxPixels) {
    d.error = base::Sprintf("image of %dx%d pixels is larger than %d pixels", int64_t(w),
                            int64_t(h), int64_t(kBlurhashMaxPixels));
    return true;
  }
  return false;
}

// --- JPEG (libjpeg-turbo) ---

struct JpegErr {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and the callbacks cast it to
  // the whole struct. The same holds for JpegSrc.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct JpegSrc {
  jpeg_source_mgr mgr;
  Input* in;
  JOCTET buf[65536];
};

// libjpeg requires that error_exit does not return, so the message is formatted first and control
// jumps to the setjmp in decodeJpeg.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}
void jpegNoMessage(j_common_ptr) {}
void jpegInitSource(j_decompress_ptr) {}
boolean jpegFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<JpegSrc*>(cinfo->src);
  const size_t n = s->in->Read(reinterpret_cast<char*>(s->buf), sizeof s->buf);
  // A source that ends early is an error here; no end marker is made up to let the decoder finish
  // with a partial picture.
  if (n == 0) {
    auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "unexpected EOF");
    longjmp(e->jump, 1);
  }
  s->mgr.next_input_byte = s->buf;
  s->mgr.bytes_in_buffer = n;
  return TRUE;
}
// Skips may be longer than what is buffered, so the buffer is refilled until count is used up. At
// the end of the input jpegFill jumps out, which ends the loop.
void jpegSkip(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<JpegSrc*>(cinfo->src);
  while (count > 0) {
    if (s->mgr.bytes_in_buffer == 0) jpegFill(cinfo);
    const size_t step = std::min<size_t>(size_t(count), s->mgr.bytes_in_buffer);
    s->mgr.next_input_byte += step;
    s->mgr.bytes_in_buffer -= step;
    count -= long(step);
  }
}
void jpegTerm(j_decompress_ptr) {}

// Adobe's CMYK JPEGs store the inks inverted, as libjpeg passes them on.
void cmykToRgb(const unsigned char* cmyk, unsigned char* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x) {
    int c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    // After this step 255 means no ink in all four channels, so each colour is the product of two
    // brightnesses: 200 with k = 128 gives 200 * 128 / 255 = 100.
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    rgb[3 * x] = static_cast<unsigned char>(c * k / 255);
    rgb[3 * x + 1] = static_cast<unsigned char>(m * k / 255);
    rgb[3 * x + 2] = static_cast<unsigned char>(y * k / 255);
  }
}

void decodeJpeg(Input& in, Decoded& d) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  JpegSrc src;
  // Allocated by hand and assigned before setjmp: the pointer does not change afterwards, so it is
  // still valid after a longjmp, and each way out of the function deletes it.
  std::vector<unsigned char>* cmyk = new std::vector<unsigned char>();
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoMessage;
  err.message[0] = '\0';
  // Errors of all the libjpeg calls below arrive here. The buffers and the accumulator belong to
  // d, which the caller owns, so the jump does not leak them.
  if (setjmp(err.jump)) {
    d.error = err.message;
    jpeg_destroy_decompress(&cinfo);
    delete cmyk;
    return;
  }
  jpeg_create_decompress(&cinfo);
  // A progressive image keeps all its coefficients: bounded here, beyond
  // that the decoder fails instead of allocating.
  cinfo.mem->max_memory_to_use = 256L * 1024 * 1024;
  src.in = &in;
  src.mgr.init_source = jpegInitSource;
  src.mgr.fill_input_buffer = jpegFill;
  src.mgr.skip_input_data = jpegSkip;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = jpegTerm;
  // An empty buffer makes libjpeg call jpegFill for the first byte.
  src.mgr.bytes_in_buffer = 0;
  src.mgr.next_input_byte = nullptr;
  cinfo.src = &src.mgr;
  jpeg_read_header(&cinfo, TRUE);
  if (tooLarge(d, cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    delete cmyk;
    return;
  }
  const bool isCmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but not into RGB, so both ink formats are taken as CMYK and
  // converted row by row below.
  cinfo.out_color_space = isCmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int w = int(cinfo.output_width), h = int(cinfo.output_height);
  d.acc = std::make_unique<Accumulator>(w, h);
  d.row.resize(size_t(w) * 3);
  cmyk->resize(size_t(w) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Read before the scanline call, which advances output_scanline.
    const int y = int(cinfo.output_scanline);
    JSAMPROW p = isCmyk ? cmyk->data() : d.row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    if (isCmyk) cmykToRgb(cmyk->data(), d.row.data(), w, cinfo.saw_Adobe_marker);
    d.acc->AddRow(y, d.row.data());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  delete cmyk;
}

// --- PNG (libpng) ---

struct PngState {
  Input* in;
  char message[256];
};

// libpng expects exactly n bytes, while the source may give fewer per call, hence the loop.
// png_error does not return.
void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  size_t done = 0;
  while (done < n) {
    const size_t got = s->in->Read(reinterpret_cast<char*>(out) + done, n - done);
    if (got == 0) png_error(png, "unexpected EOF");
    done += got;
  }
}
// libpng requires that this does not return. The message is copied into PngState because it must
// outlast the jump.
void pngError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "png: %s", msg);
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void decodePng(Input& in, Decoded& d) {
  PngState st{&in, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (png == nullptr) {
    d.error = "png: out of memory";
    return;
  }
  png_infop info = png_create_info_struct(png);
  // Reached with a null info when its allocation failed, or by a jump from pngError; an empty
  // message then gets the general text.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    d.error = st.message[0] != '\0' ? st.message : "png: decoding failed";
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_set_read_fn(png, &st, pngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (tooLarge(d, w, h)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  // The four transformations bring every PNG colour type to 8-bit RGB, 3 bytes a pixel, which the
  // stride below relies on. Alpha is dropped, not blended, so transparent pixels count with their
  // stored colour.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  // An interlaced image is held whole until its last pass.
  if (passes > 1 && uint64_t(w) * h > kMaxInterlacedPixels) {
    d.error = base::Sprintf("interlaced image of %dx%d pixels is larger than %d pixels", int64_t(w),
                            int64_t(h), int64_t(kMaxInterlacedPixels));
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  png_read_update_info(png, info);
  d.acc = std::make_unique<Accumulator>(int(w), int(h));
  const size_t stride = size_t(w) * 3;
  if (passes > 1) {
    d.full.resize(stride * h);
    // Each pass fills in only its own pixels and leaves the others, so the same buffer has to be
    // passed every time. Rows are summed after the last pass, since each may be added only once.
    for (int p = 0; p < passes; ++p) {
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, d.full.data() + stride * y, nullptr);
    }
    for (png_uint_32 y = 0; y < h; ++y) d.acc->AddRow(int(y), d.full.data() + stride * y);
  } else {
    d.row.resize(stride);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, d.row.data(), nullptr);
      d.acc->AddRow(int(y), d.row.data());
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
}

// --- GIF (giflib), the first frame ---

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  int done = 0;
  while (done < n) {
    const size_t got = in->Read(reinterpret_cast<char*>(buf) + done, size_t(n - done));
    if (got == 0) break;
    done += int(got);
  }
  return done;
}

std::string gifMessage(int code) {
  const char* m = GifErrorString(code);
  return std::string("gif: ") + (m != nullptr ? m : "decoding failed");
}

void decodeGif(Input& in, Decoded& d) {
  int code = 0;
  GifFileType* gif = DGifOpen(&in, gifRead, &code);
  if (gif == nullptr) {
    d.error = gifMessage(code);
    return;
  }
  // Closes the file, so it must be followed by a return; messages built from gif->Error are
  // complete before the call.
  auto fail = [&](const std::string& message) {
    d.error = message;
    DGifCloseFile(gif, &code);
  };
  // Walks the records up to the first image; extensions before it are read through block by block
  // and ignored.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gifMessage(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &ext, &block) == GIF_ERROR) return fail(gifMessage(gif->Error));
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gifMessage(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gifMessage(gif->Error));
    const GifImageDesc& desc = gif->Image;
    // The signs are tested before the casts, as a negative size would turn into a huge unsigned
    // one. In that case tooLarge has not run and d.error is still empty.
    if (desc.Width <= 0 || desc.Height <= 0 ||
        tooLarge(d, uint64_t(desc.Width), uint64_t(desc.Height))) {
      return fail(d.error.empty() ? "gif: image has no pixels" : d.error);
    }
    // The frame's own colour table takes precedence over the one of the screen.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return fail("gif: no color table");
    const int w = desc.Width, h = desc.Height;
    d.acc = std::make_unique<Accumulator>(w, h);
    d.line.resize(size_t(w));
    d.row.resize(size_t(w) * 3);
    auto addLine = [&](int y) {
      for (int x = 0; x < w; ++x) {
        const int idx = d.line[size_t(x)];
        // An index beyond the table counts as black instead of reading past its end.
        const GifColorType c = idx < map->ColorCount ? map->Colors[idx] : GifColorType{0, 0, 0};
        d.row[size_t(3 * x)] = c.Red;
        d.row[size_t(3 * x + 1)] = c.Green;
        d.row[size_t(3 * x + 2)] = c.Blue;
      }
      d.acc->AddRow(y, d.row.data());
    };
    if (desc.Interlace) {
      // Interlaced lines arrive in four passes. With 8 lines the order is 0, then 4, then 2 and 6,
      // then 1, 3, 5 and 7; each line is added at its true position without holding the image.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int y = kStart[p]; y < h; y += kStep[p]) {
          if (DGifGetLine(gif, d.line.data(), w) == GIF_ERROR) {
            d.acc.reset();
            return fail(gifMessage(gif->Error));
          }
          addLine(y);
        }
      }
    } else {
      for (int y = 0; y < h; ++y) {
        if (DGifGetLine(gif, d.line.data(), w) == GIF_ERROR) {
          d.acc.reset();
          return fail(gifMessage(gif->Error));
        }
        addLine(y);
      }
    }
    DGifCloseFile(gif, &code);
    return;
  }
}

}  // namespace

// rgb must hold width * height * 3 bytes without padding between the rows.
std::string BlurhashOfPixels(const unsigned char* rgb, int width, int height) {
  if (width <= 0 || height <= 0) throw base::Error("image has no pixels");
  Accumulator acc(width, height);
  for (int y = 0; y < height; ++y) acc.AddRow(y, rgb + size_t(y) * size_t(width) * 3);
  return acc.Hash();
}

std::string Blurhash(const ByteSource& source, int64_t limit) {
  // A limit of 0 or less becomes -1, which Input takes as unlimited; 0 would mean that nothing is
  // left.
  Input in{&source, limit > 0 ? limit : -1, {}};
  // The format from the first bytes, which the decoder then reads again.
  std::string head(8, '\0');
  size_t got = 0;
  // The source may return fewer bytes than asked, so the head is collected in a loop; a short
  // input leaves it shorter, and each signature checks the size first.
  while (got < head.size()) {
    const size_t n = in.Read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  std::string format;
  if (head.size() >= 3 && head.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    format = "jpeg";
  } else if (head.size() >= 8 && head.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) {
    format = "png";
  } else if (head.size() >= 6 &&
             (head.compare(0, 6, "GIF87a") == 0 || head.compare(0, 6, "GIF89a") == 0)) {
    format = "gif";
  }
  // Gives out the saved head first and then continues with in, so the limit counts those bytes
  // once. decoderInput is therefore unlimited itself.
  ByteSource replay = [&, pos = size_t(0)](char* buf, size_t n) mutable -> size_t {
    if (pos < head.size()) {
      const size_t k = std::min(n, head.size() - pos);
      std::memcpy(buf, head.data() + pos, k);
      pos += k;
      return k;
    }
    return in.Read(buf, n);
  };
  Input decoderInput{&replay, -1, {}};
  Decoded d;
  if (format == "jpeg") {
    decodeJpeg(decoderInput, d);
  } else if (format == "png") {
    decodePng(decoderInput, d);
  } else if (format == "gif") {
    decodeGif(decoderInput, d);
  } else {
    d.error = "image: unknown format";
  }
  // The failure of the source replaces the decoder's message, which would only report an
  // unexpected end.
  if (!in.failure.empty()) d.error = in.failure;
  // Whatever the decoder left, also beyond the limit, is read and dropped.
  char drain[65536];
  // Reads from source directly, past the limit of in. An exception here is dropped, because the
  // result of the decoding is already settled.
  try {
    while (source(drain, sizeof drain) > 0) {
    }
  } catch (const std::exception&) {
  }
  if (!d.error.empty() || d.acc == nullptr) {
    throw base::Error("blurhash: unable to decode: " +
                      (d.error.empty() ? "decoding failed" : d.error));
  }
  try {
    return d.acc->Hash();
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("blurhash error format %q: %s", format, e.what()));
  }
}

}  // namespace vyro::metadata
