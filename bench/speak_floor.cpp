// The floor of speaking a post: the least a paced speaking loop can do with
// the same libraries and settings, and nothing of ours. The WAV's samples
// to 48 kHz mono float with libsoxr (the same quality), libopus at the same
// settings (48 kHz, mono, VOIP, 24 kbit/s, VBR), 25 frames encoded ahead,
// each with the 8-byte frame header, one timerfd armed once with a 20 ms
// period, and one send of each frame on a loopback TCP connection to a
// sink (bench/speak_bench.py reads it). Prints one JSON line with the CPU
// time of the loop, as speak_bench does for ours.
//   speak_floor PORT WAV_FILE

#include <opus.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kAhead = 25;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int fail(const char* what) {
  std::fprintf(stderr, "speak_floor: %s\n", what);
  return 1;
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8U) | (b[at + 2] << 16U) | (static_cast<std::uint32_t>(b[at + 3]) << 24U);
}

// A 16-bit PCM WAV file (espeak-ng's), downmixed to mono floats.
bool read_wav(const std::vector<unsigned char>& b, std::vector<float>& out, int& rate) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  int channels = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32_at(b, at + 4);
    const unsigned char* body = b.data() + at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      channels = body[2] | (body[3] << 8U);
      rate = static_cast<int>(u32_at(b, at + 12));
      if ((body[14] | (body[15] << 8U)) != 16) return false;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0 && channels > 0) {
      const std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / 2 / static_cast<std::size_t>(channels);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
          const std::size_t k = (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2;
          sum += static_cast<float>(static_cast<std::int16_t>(body[k] | (body[k + 1] << 8U))) / 32768.0F;
        }
        out[i] = sum / static_cast<float>(channels);
      }
      return true;
    }
    at += 8 + size + (size & 1U);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: speak_floor PORT WAV_FILE");
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples;
  int rate = 0;
  if (!read_wav(file, samples, rate) || rate <= 0) return fail("not a 16-bit PCM WAV file");

  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("cannot connect");
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const double cpu_before = cpu_seconds();
  // The samples to 48 kHz, as the speaking path's converter does.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::vector<float> pcm(static_cast<std::size_t>(static_cast<double>(samples.size()) * kRate / rate) + kFrame);
  std::size_t made = 0;
  if (soxr_oneshot(rate, kRate, 1, samples.data(), samples.size(), nullptr, pcm.data(), pcm.size(), &made, &io,
                   &quality, &runtime) != nullptr) {
    return fail("soxr");
  }
  const std::size_t frames = (made + kFrame - 1) / kFrame;
  pcm.resize(frames * kFrame, 0.0F);

  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) return fail("opus");
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));

  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_interval.tv_nsec = 20'000'000;
  spec.it_value.tv_nsec = 1;  // the first frame at once
  timerfd_settime(tfd, 0, &spec, nullptr);

  std::vector<std::array<unsigned char, 8 + 4000>> ahead(kAhead);
  std::vector<int> lengths(kAhead);
  for (std::size_t f = 0; f < frames; f += kAhead) {
    const std::size_t n = std::min<std::size_t>(kAhead, frames - f);
    for (std::size_t k = 0; k < n; ++k) {
      const float* frame = pcm.data() + (f + k) * kFrame;
      double sum = 0;
      for (int i = 0; i < kFrame; ++i) sum += static_cast<double>(frame[i]) * frame[i];
      const auto seq = static_cast<std::uint16_t>(f + k);
      const auto ts = static_cast<std::uint32_t>((f + k) * kFrame);
      unsigned char* p = ahead[k].data();
      p[0] = seq >> 8U;
      p[1] = seq & 0xFFU;
      p[2] = ts >> 24U;
      p[3] = (ts >> 16U) & 0xFFU;
      p[4] = (ts >> 8U) & 0xFFU;
      p[5] = ts & 0xFFU;
      const double db = sum > 0 ? std::round(20 * std::log10(std::sqrt(sum / kFrame))) : -127;
      p[6] = static_cast<unsigned char>(static_cast<std::int8_t>(std::clamp(db, -127.0, 0.0)));
      p[7] = 0;
      lengths[k] = opus_encode_float(enc, frame, kFrame, p + 8, 4000);
    }
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t expirations = 0;
      if (read(tfd, &expirations, sizeof expirations) != sizeof expirations) return fail("timerfd");
      if (lengths[k] > 0 && send(sock, ahead[k].data(), 8 + static_cast<std::size_t>(lengths[k]), MSG_NOSIGNAL) < 0) {
        return fail("send");
      }
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  opus_encoder_destroy(enc);
  close(tfd);
  close(sock);
  const double seconds = static_cast<double>(made) / kRate;
  std::printf("{\"cpu_ms_per_speech_second\":%.4f,\"frames\":%zu,\"speech_seconds\":%.4f,\"stream_cpu_ms\":%.3f}\n",
              cpu * 1000 / seconds, frames, seconds, cpu * 1000);
  return 0;
}
