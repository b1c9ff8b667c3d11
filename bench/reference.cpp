// SPDX-License-Identifier: MIT
// The .c10 writer in its simplest form, a byte at a time through stdio, as
// a yardstick for the real one: bench/run checks that both write the same.
//   reference INPUT OUTPUT TAPENAME8 LOAD EXEC   (the order of vorcask's own arguments)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

std::FILE* out;
unsigned sum;

void Put(unsigned byte) {
  std::fputc(static_cast<int>(byte & 0xFF), out);
  sum += byte;
}

void Begin(unsigned type, unsigned length) {
  Put(0x55);
  Put(0x3C);
  sum = 0;
  Put(type);
  Put(length);
}

void End() {
  unsigned checksum = sum & 0xFF;
  Put(checksum);
  Put(0x55);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strlen(argv[3]) != 8) return 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) return 1;
  unsigned load = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 0));
  unsigned exec = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 0));
  std::fseek(in, 0, SEEK_END);
  long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);

  for (int i = 0; i < 128; ++i) Put(0x55);
  Begin(0x00, 15);
  for (int i = 0; i < 8; ++i) Put(static_cast<unsigned char>(argv[3][i]));
  for (unsigned b : {2u, 0u, 0u, exec >> 8, exec, load >> 8, load}) Put(b);
  End();
  for (int i = 0; i < 128; ++i) Put(0x55);
  for (long left = size; left > 0;) {
    unsigned length = left < 255 ? static_cast<unsigned>(left) : 255;
    Begin(0x01, length);
    for (unsigned i = 0; i < length; ++i) Put(static_cast<unsigned>(std::fgetc(in)));
    End();
    left -= length;
  }
  Begin(0xFF, 0);
  End();
  return std::fclose(out) == 0 && std::fclose(in) == 0 ? 0 : 1;
}
