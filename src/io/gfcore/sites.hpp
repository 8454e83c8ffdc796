// Site tables: the variant list (chromosome, position, two alleles per row) of a numeric genotype matrix or bin file,
// in one of three kinds told apart by the first eight bytes of the file:
//
//   "TQBSIT02"  binary records with a chromosome dictionary and nibble-packed alleles (little-endian):
//               header  magic[8] version:u16 (=1) pad:u16 records:u64 chroms:u32 dict_offset:u64 pad:u32 (36 bytes)
//               record  chrom_code:u32 kind:u8 pad:u32 pos:i32 n0:u16 allele0[ceil(n0/2)] n1:u16 allele1[ceil(n1/2)]
//               dict    (len:u16 name[len]) per chromosome, from dict_offset; all records end at or before it.
//               Bases are 4-bit codes, low nibble first: 0 A, 1 T, 2 C, 3 G, others N; an empty allele reads "N".
//               The chromosome is the dictionary name, with "_1" for kind 0 and "_2" for kind 1.
//   "TQBSITE1"  k-mer records: magic[8] records:u64 pad:u64, then per record k:u16 (>= 1) and ceil(k/4) bytes of
//               2-bit codes (lowest bits first; 0 A, 1 T, 2 C, 3 G). Site r (from 1): chromosome "KMER", position r
//               (saturating at 2^31 - 1), allele0 "N", allele1 the k-mer.
//   otherwise   a text table, tab, comma or white-space separated, with an optional header row naming the columns.
//
// No operation writes the binary kinds; bin-file writers produce the text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// The sites of a site table, in file order, or the failure's message (RuntimeError).
Result<std::vector<BimSite>> read_binary_site_file(const std::string& path);

// Splits a trimmed line into its non-empty fields (views into the line). The delimiter is empty for none chosen
// (fields end at Unicode white space, commas and semicolons) or the UTF-8 text of one character: an ASCII
// white-space character splits at white space only, any other character at itself and at white space.
void split_matrix_line(std::string_view line, std::string_view delimiter, std::vector<std::string_view>& out);

// Text of a file's path in messages: the path with invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view path);

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrel
