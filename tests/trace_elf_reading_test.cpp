// SPDX-License-Identifier: MIT
// zelk-trace's reading of the program's ELF file: its segments up to their
// edges, the dynamic section to DT_NULL or its end, the symbols a SysV or a
// GNU hash table counts, each symbol's name as far as the string table
// goes, and whether it is defined.  Crafted files are read by the reading's
// own sources (elf_reading_parts); loaders linked otherwise are traced.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "trace_tool_test.h"

namespace {

using ElfReadingTest = TraceToolTest;
ZELK_FOR_BOTH_BUILDS(ElfReadingTest);

// Chooses which table and which dynamic tag craft() writes. With NO_HASH the symbols are still in
// the file, but no entry tells how many there are.
enum Hash { GNU, SYSV, NO_HASH };

// A shared object made of its dynamic section, symbols, hash table and
// names, each field named, as each row changes it.
struct Shape {
	// Imports take the symbol indexes from 1 on and exports follow them. By default dlopen is 1,
	// dlsym 2, main 3 and zelk_main_preload_info 4.
	std::vector<std::string> imports = {"dlopen", "dlsym"};  // undefined
	std::vector<std::string> exports = {"main", "zelk_main_preload_info"};  // defined
	Hash hash = GNU;
	// GNU: how many exports each bucket's chain holds, in order; the
	// bucket array may list the chains' starts in reverse.
	std::vector<unsigned> chains = {2};
	// With chains {1, 2} and two imports, the buckets then hold 4, 3 instead of 3, 4, so a count
	// that trusts the last bucket to hold the highest start misses the last symbol.
	bool buckets_reversed = false;
	// Without it, only the dynamic segment's file size says where the entries end.
	bool dt_null = true;
	// A reading that went on past DT_NULL would replace the symbol table's address with 0.
	bool entry_after_null = false;  // a DT_SYMTAB of 0 after DT_NULL
	// This relies on names_reversed being false: the cut is made at the name of the last symbol,
	// which the reversed order puts first.
	bool strsz_short = false;       // DT_STRSZ ends where the last name starts
	bool names_reversed = false;    // the first symbol's name last, ending the file
	// The tables in a second segment, whose addresses start where the
	// first segment's end, their bytes 16 further in the file.
	bool second_segment = false;
	// Changes the first segment only, its memory size along with its file size. With -1 the final
	// NUL of the string table lies outside the segment.
	long load_size_change = 0;   // added to the segment's file size
	bool empty_segment_at_end = false;
	long empty_segment_past_end = 0;  // its offset beyond the end, if not 0
	// Only e_phnum becomes 0; the program headers stay in the file where e_phoff says.
	bool no_segments = false;
	// Only the header's field changes; the program headers are still laid out at their true size.
	int phentsize_change = 0;
};

// The hash of DT_GNU_HASH, modulo 2^32: "a" gives 5381 * 33 + 97 = 177670. The cast keeps bytes
// from 0x80 up from being added as negative numbers.
uint32_t gnu_hash(const std::string &name)
{
	uint32_t h = 5381;
	for (char c : name)
		h = h * 33 + static_cast<unsigned char>(c);
	return h;
}

// Writes the value's bytes at an offset, in the host's byte order, which has to be the
// little-endian one that craft() declares. memcpy lets the offset be unaligned.
template <typename T> void put(std::string &bytes, size_t at, const T &value)
{
	// Lets a table grow from an empty string; a gap before the offset is filled with zero bytes.
	if (bytes.size() < at + sizeof value)
		bytes.resize(at + sizeof value);
	memcpy(&bytes[at], &value, sizeof value);
}

// Builds the file in two passes: names and hash table first, since their sizes fix every later
// offset, then the headers and tables at those offsets. The order is ELF header, program headers,
// dynamic section, symbols, hash table, strings. The first segment maps offset 0 to address 0, so
// there addresses equal offsets. No section headers are written.
template <typename Ehdr, typename Phdr, typename Dyn, typename Sym, typename Addr>
std::string craft(const Shape &s, unsigned char elf_class, uint16_t machine)
{
	// The empty name stands for the reserved symbol 0, so that an index into names is also the
	// symbol's index.
	std::vector<std::string> names = {""};
	names.insert(names.end(), s.imports.begin(), s.imports.end());
	names.insert(names.end(), s.exports.begin(), s.exports.end());
	const uint32_t count = static_cast<uint32_t>(names.size());
	// A GNU hash table covers the symbols from one index to the end, so the undefined ones must
	// all come before it.
	const uint32_t first_export = static_cast<uint32_t>(1 + s.imports.size());
	// The names in the symbols' order, or the reverse; the last ends the
	// file.
	std::string strings(1, '\0');
	std::vector<uint32_t> name_at(count, 0);
	for (uint32_t n = 1; n < count; n++) {
		// With four names counting the empty one, the reversed order stores symbols 3, 2, 1, which
		// leaves the first import's name at the end of the file.
		uint32_t i = s.names_reversed ? count - n : n;
		name_at[i] = static_cast<uint32_t>(strings.size());
		strings += names[i] + '\0';
	}
	std::string hash;
	if (s.hash == SYSV) {
		put<uint32_t>(hash, 0, 1);
		// The number of chain entries equals the number of symbols, which is what a reader counts
		// by. The single bucket and the chains stay 0, so a lookup by name would find nothing.
		put<uint32_t>(hash, 4, count);
		put<uint32_t>(hash, 8, 0);
		for (uint32_t i = 0; i < count; i++)
			put<uint32_t>(hash, 12 + 4 * i, 0);
	} else if (s.hash == GNU) {
		const uint32_t buckets = static_cast<uint32_t>(s.chains.size());
		put<uint32_t>(hash, 0, buckets);
		put<uint32_t>(hash, 4, first_export);
		put<uint32_t>(hash, 8, 1);
		put<uint32_t>(hash, 12, 6);
		// One Bloom filter word with all bits set, which rules out no name. Its size follows the
		// class, so the buckets start at 24 for 64 bits and at 20 for 32 bits.
		put<Addr>(hash, 16, static_cast<Addr>(~Addr(0)));
		size_t bucket_at = 16 + sizeof(Addr), chain_at = bucket_at + 4 * buckets;
		uint32_t start = first_export;
		for (uint32_t b = 0; b < buckets; b++) {
			uint32_t slot = s.buckets_reversed ? buckets - 1 - b : b;
			// Exports go to buckets as chains says, not by hash modulo the bucket count, so the
			// table serves counting rather than lookup. 0 marks an empty bucket.
			put<uint32_t>(hash, bucket_at + 4 * slot, s.chains[b] != 0 ? start : 0);
			for (uint32_t k = 0; k < s.chains[b]; k++, start++) {
				// The low bit of a chain word marks the chain's end and is not part of the hash.
				// With chains {1, 0, 2} and first export 3, the buckets hold 3, 0, 4; following
				// the chain from 4 ends at 5, which makes 6 symbols.
				uint32_t link = gnu_hash(names[start]) & ~1U;
				put<uint32_t>(hash, chain_at + 4 * (start - first_export), link | (k + 1 == s.chains[b] ? 1 : 0));
			}
		}
		// A row that changes the number of exports must change chains to the same sum; otherwise
		// the symbol count would not be the one the row means to test.
		if (start != count)
			throw std::runtime_error("the chains do not hold every export");
	}

	// Must equal the number of segments pushed below, because the dynamic section's offset is
	// derived from it before they exist.
	const size_t phnum = 2 + (s.second_segment ? 1u : 0u) + (s.empty_segment_at_end || s.empty_segment_past_end != 0 ? 1u : 0u);
	const size_t dyn_at = sizeof(Ehdr) + phnum * sizeof(Phdr);
	std::vector<std::pair<int64_t, uint64_t>> entries;
	// Must likewise match the entries pushed below. For the default shape in 64 bits: the dynamic
	// section at 64 + 2 * 56 = 176, five entries of 16 bytes, so the tables start at 256.
	const size_t dyn_count = (s.dt_null ? 4u : 3u) + (s.hash != NO_HASH ? 1u : 0u) + (s.entry_after_null ? 1u : 0u);
	const size_t tables_at = dyn_at + dyn_count * sizeof(Dyn);
	const size_t gap = s.second_segment ? 16 : 0;
	const size_t sym_at = tables_at + gap, hash_at = sym_at + count * sizeof(Sym), str_at = hash_at + hash.size();
	const size_t end = str_at + strings.size();
	// A table's address: in the second segment, 16 below its offset.
	auto address = [&](size_t offset) { return static_cast<uint64_t>(offset - gap); };
	entries.push_back({DT_SYMTAB, address(sym_at)});
	entries.push_back({DT_STRTAB, address(str_at)});
	// For the default names the table has 42 bytes; cut short it has 19, the offset at which
	// zelk_main_preload_info starts.
	entries.push_back({DT_STRSZ, s.strsz_short ? name_at[count - 1] : strings.size()});
	if (s.hash == SYSV)
		entries.push_back({DT_HASH, address(hash_at)});
	if (s.hash == GNU)
		entries.push_back({DT_GNU_HASH, address(hash_at)});
	if (s.dt_null)
		entries.push_back({DT_NULL, 0});
	if (s.entry_after_null)
		entries.push_back({DT_SYMTAB, 0});

	std::string bytes(end, '\0');
	Ehdr eh = {};
	memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = elf_class;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_type = ET_DYN;
	eh.e_machine = machine;
	eh.e_version = EV_CURRENT;
	eh.e_phoff = static_cast<decltype(eh.e_phoff)>(sizeof(Ehdr));
	eh.e_ehsize = static_cast<uint16_t>(sizeof(Ehdr));
	// Computed as a signed number so that a change of -1 works.
	eh.e_phentsize = static_cast<uint16_t>(static_cast<int>(sizeof(Phdr)) + s.phentsize_change);
	eh.e_phnum = static_cast<uint16_t>(s.no_segments ? 0 : phnum);
	put(bytes, 0, eh);
	std::vector<Phdr> segments;
	Phdr load = {};
	load.p_type = PT_LOAD;
	// With a second segment the first one ends at tables_at, the very address at which the second
	// begins. That address belongs to the second: a reader that counts a segment's end as inside
	// it would take the wrong bytes.
	load.p_filesz = static_cast<decltype(load.p_filesz)>(static_cast<long>(s.second_segment ? tables_at : end) + s.load_size_change);
	load.p_memsz = load.p_filesz;
	segments.push_back(load);
	if (s.second_segment) {
		Phdr tables = {};
		tables.p_type = PT_LOAD;
		tables.p_offset = static_cast<decltype(tables.p_offset)>(sym_at);
		tables.p_vaddr = static_cast<decltype(tables.p_vaddr)>(tables_at);
		tables.p_filesz = static_cast<decltype(tables.p_filesz)>(end - sym_at);
		tables.p_memsz = tables.p_filesz;
		segments.push_back(tables);
	}
	Phdr dynamic = {};
	dynamic.p_type = PT_DYNAMIC;
	dynamic.p_offset = static_cast<decltype(dynamic.p_offset)>(dyn_at);
	dynamic.p_vaddr = dynamic.p_offset;
	// Covers exactly the entries written, so without DT_NULL the section ends right after its last
	// real entry.
	dynamic.p_filesz = static_cast<decltype(dynamic.p_filesz)>(entries.size() * sizeof(Dyn));
	segments.push_back(dynamic);
	if (s.empty_segment_at_end || s.empty_segment_past_end != 0) {
		Phdr empty = {};
		empty.p_type = PT_LOAD;
		// The file size stays 0, so only the offset can put this segment outside the file: at the
		// end it still fits, one byte further it does not.
		empty.p_offset = static_cast<decltype(empty.p_offset)>(end + static_cast<size_t>(s.empty_segment_past_end));
		empty.p_vaddr = static_cast<decltype(empty.p_vaddr)>(end + 0x1000);
		segments.push_back(empty);
	}
	for (size_t i = 0; i < segments.size(); i++)
		put(bytes, sizeof(Ehdr) + i * sizeof(Phdr), segments[i]);
	for (size_t i = 0; i < entries.size(); i++) {
		Dyn d = {};
		d.d_tag = static_cast<decltype(d.d_tag)>(entries[i].first);
		d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(entries[i].second);
		put(bytes, dyn_at + i * sizeof(Dyn), d);
	}
	// Symbol 0 is left as the zero bytes the file was filled with.
	for (uint32_t i = 1; i < count; i++) {
		Sym sym = {};
		sym.st_name = name_at[i];
		sym.st_info = static_cast<unsigned char>(i < first_export ? STB_GLOBAL << 4 | STT_FUNC : STB_GLOBAL << 4 | STT_OBJECT);
		// Index 1 only has to differ from SHN_UNDEF to make the symbol defined; there is no
		// section behind it.
		sym.st_shndx = static_cast<uint16_t>(i < first_export ? SHN_UNDEF : 1);
		sym.st_value = i < first_export ? 0 : 0x100;
		put(bytes, sym_at + i * sizeof(Sym), sym);
	}
	// Both replacements keep the length, so no offset computed above moves. Without a hash table
	// this one replaces nothing.
	bytes.replace(hash_at, hash.size(), hash);
	bytes.replace(str_at, strings.size(), strings);
	return bytes;
}

// Picks the ELF types, class and machine that belong together for the build; a bit count other
// than 64 is taken as i386.
std::string craft(const Shape &s, const Build &build)
{
	if (build.bits == 64)
		return craft<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Sym, uint64_t>(s, ELFCLASS64, EM_X86_64);
	return craft<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Sym, uint32_t>(s, ELFCLASS32, EM_386);
}

// The verdicts expected after "loader: ", compared whole. NEITHER is also the answer when a symbol
// table exists but its symbols cannot be counted.
const char ZELK_LOADER[] = "a zelk loader";
const char NO_TABLE[] = "it has no dynamic symbol table";
const char NO_EXPORT[] = "it does not export zelk_main_preload_info";
const char NO_IMPORT[] = "it imports neither dlopen nor dlsym";
const char NEITHER[] = "it does not export zelk_main_preload_info, nor import dlopen or dlsym";

// Each shape is written to a file and read by the reading's own sources, which print two separate
// verdicts. They can differ: a segment one byte past the end makes the file no program, while its
// symbols still show a zelk loader.
TEST_P(ElfReadingTest, CraftedFilesAreReadToTheirEdges)
{
	const std::string processor = build().processor_name;
	struct Case {
		const char *what;
		Shape shape;
		bool program;  // taken for a program of this processor
		const char *loader;
	};
	std::vector<std::string> many;
	for (int i = 0; i < 39; i++)
		many.push_back("export" + std::to_string(i));
	many.push_back("zelk_main_preload_info");
	// Fields a row does not name keep Shape's defaults, so a row with other than two exports also
	// has to give chains.
	const std::vector<Case> cases = {
	    {"GNU hash, the preload information last in the highest of three chains",
	     {.exports = {"main", "other", "zelk_main_preload_info"}, .chains = {1, 0, 2}}, true, ZELK_LOADER},
	    {"GNU hash, the highest chain's start in the first bucket",
	     {.exports = {"main", "other", "zelk_main_preload_info"}, .chains = {1, 2}, .buckets_reversed = true},
	     true, ZELK_LOADER},
	    {"GNU hash, a chain of 40 exports in one bucket", {.exports = many, .chains = {40}}, true, ZELK_LOADER},
	    {"GNU hash, a single export", {.exports = {"zelk_main_preload_info"}, .chains = {1}}, true, ZELK_LOADER},
	    {"GNU hash, no export: every bucket empty", {.exports = {}, .chains = {0, 0}}, true, NO_EXPORT},
	    {"SysV hash table alone", {.hash = SYSV}, true, ZELK_LOADER},
	    {"no hash table: no symbol can be counted", {.hash = NO_HASH}, true, NEITHER},
	    {"the preload information undefined",
	     {.imports = {"dlopen", "dlsym", "zelk_main_preload_info"}, .exports = {"main"}, .chains = {1}}, true,
	     NO_EXPORT},
	    {"dlopen and dlsym defined", {.imports = {}, .exports = {"dlopen", "dlsym", "zelk_main_preload_info"}, .chains = {3}},
	     true, NO_IMPORT},
	    {"a longer name that begins with the preload information's",
	     {.exports = {"main", "zelk_main_preload_info2"}}, true, NO_EXPORT},
	    {"a shorter name that the preload information's begins with",
	     {.exports = {"main", "zelk_main_preload_inf"}}, true, NO_EXPORT},
	    {"the preload information's name past the string table's size", {.strsz_short = true}, true, NO_EXPORT},
	    {"an import's name ending with the file", {.imports = {"dlopen"}, .names_reversed = true}, true, ZELK_LOADER},
	    {"a dynamic section without DT_NULL, ending at its last entry", {.dt_null = false}, true, ZELK_LOADER},
	    {"an entry after DT_NULL", {.entry_after_null = true}, true, ZELK_LOADER},
	    {"the tables at the first address of a second segment", {.second_segment = true}, true, ZELK_LOADER},
	    {"a segment one byte past the file's end", {.load_size_change = 1}, false, ZELK_LOADER},
	    {"a segment one byte short of the file's end", {.load_size_change = -1}, true, ZELK_LOADER},
	    {"an empty segment at the file's end", {.empty_segment_at_end = true}, true, ZELK_LOADER},
	    {"an empty segment past the file's end", {.empty_segment_past_end = 1}, false, ZELK_LOADER},
	    {"e_phnum 0", {.no_segments = true}, false, NO_TABLE},
	    {"e_phentsize a byte more than the class's", {.phentsize_change = 1}, false, NO_TABLE},
	    {"e_phentsize a byte less than the class's", {.phentsize_change = -1}, false, NO_TABLE},
	};
	std::string file = at("crafted");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The temporary stream is closed at the end of this statement, so the file is complete
		// before it is read; trunc drops what a longer file of an earlier row left.
		std::ofstream(file, std::ios::binary | std::ios::trunc) << craft(c.shape, build());
		Outcome outcome = run(launch_in_root(ZELK_ELF_READING_PARTS, {file}));
		EXPECT_EQ(outcome.status, 0);
		EXPECT_EQ(outcome.err, "");
		EXPECT_EQ(outcome.out, std::string("program: ") + (c.program ? processor : "none") + "\nloader: " + c.loader + "\n");
	}
}

// Loaders as another link makes them, with a SysV hash table alone or with
// the preload information their one export of their own, are zelk
// loaders: traced as the plain start, no line says otherwise.
TEST_P(ElfReadingTest, LoadersLinkedOtherwiseAreTraced)
{
	std::string tool = place_trace_tool();
	// The runtime lies where the loader looks first, so that the plain start succeeds and can
	// serve as the measure for the traced one.
	place(build().report_entry, "bin/" + install_relative_path(build()));
	std::string trace = at("trace.txt");
	struct Case {
		const char *what;
		const char *built;
		// The parentheses matter: "(HASH)" does not occur within "(GNU_HASH)", so each tag can be
		// searched for without matching the other.
		const char *hash_tag;  // the one hash table readelf shows
	};
	const std::vector<Case> cases = {
	    {"SysV hash table alone", build().sysv_hash_loader, "(HASH)"},
	    {"one export", build().one_export_loader, "(GNU_HASH)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string loader = at("bin/" + std::string(build().name));
		copy_file(c.built, loader);
		// Confirms that the link really produced the one table the row is about; with both tables
		// present, the case would not show that either suffices alone.
		std::string dynamic = command_output("readelf -W -d '" + loader + "'");
		EXPECT_NE(dynamic.find(c.hash_tag), std::string::npos) << dynamic;
		EXPECT_EQ(dynamic.find(std::string(c.hash_tag) == "(HASH)" ? "(GNU_HASH)" : "(HASH)"), std::string::npos)
		    << dynamic;
		Outcome plain = start(loader);
		ASSERT_EQ(plain.status, 0) << plain.err;
		// Removes the previous row's trace, so that its lines cannot pass for this one's.
		unlink(trace.c_str());
		Outcome traced = run(launch_in_root(tool, {"-o", trace, loader}));
		EXPECT_EQ(traced.status, plain.status);
		EXPECT_EQ(traced.out, plain.out);
		EXPECT_EQ(traced.err, plain.err);
		std::vector<std::string> lines = read_lines(trace);
		ASSERT_GE(lines.size(), 2u);
		EXPECT_EQ(lines[0], "zelk-trace: loader " + loader + " (" + (build().processor_name) + ")");
		EXPECT_EQ(lines[1].find("not a zelk loader"), std::string::npos) << lines[1];
		// Only the start of the line is compared, since the time after it differs from run to run.
		EXPECT_EQ(lines.back().rfind("zelk-trace: handed the process over to __zelk_main, ", 0), 0u) << lines.back();
	}
}

}  // namespace
