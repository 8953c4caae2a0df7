// Library tables: a "sym-lib-table" read to resolve the library nicknames the netlist leaves without
// a file, and the ${VARIABLE} expansion of the paths it lists.
#include "fuzz_support.h"
#include "kicad_interface/symbol_library_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using caldrix::SymbolLibraryResolver;
    static const auto project = caldrix::fuzz::scratch() / "project";
    static const auto table = caldrix::fuzz::scratch() / "sym-lib-table";
    caldrix::fuzz::write_file(table, data, size);
    SymbolLibraryResolver resolver(project, {table, table});
    for (const char* nickname : {"Device", "power", "Connector", "Amplifier_Operational", "project_lib", ""})
        (void)resolver.resolve(nickname);
    (void)SymbolLibraryResolver::expand(caldrix::fuzz::text_of(data, size), project);
    return 0;
}
