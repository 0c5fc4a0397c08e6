#include "restart/process_probe.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

bool Bind(SnapshotBinding& binding) {
    if (!binding.bound) {
        // Not loaded yet: leave the binding undone and look again next time.
        const platform::Module kernel32 = platform::LoadedModule(u"kernel32.dll");
        if (kernel32 == nullptr) return false;
        binding.createSnapshot = platform::FindProcedure(kernel32, "CreateToolhelp32Snapshot");
        binding.firstProcess = platform::FindProcedure(kernel32, "Process32FirstW");
        binding.nextProcess = platform::FindProcedure(kernel32, "Process32NextW");
        binding.bound = true;
    }
    return binding.createSnapshot && binding.firstProcess && binding.nextProcess;
}

TextView EntryName(const platform::ProcessEntry& entry) {
    const char16_t* const begin = std::begin(entry.exeFile);
    const char16_t* const end = std::find(begin, std::end(entry.exeFile), u'\0');
    return TextView(begin, static_cast<std::size_t>(end - begin));
}

// Whole names only, blind to ASCII case, wherever the process was started from.
bool NameMatches(TextView name, const Text& upperTarget) {
    return AsciiUpper(FileNamePart(name)) == upperTarget || AsciiUpper(name) == upperTarget;
}

}  // namespace

bool IsImageRunning(TextView imageName, ProcessIds* matchingIds) {
    static SnapshotBinding binding;
    return IsImageRunning(imageName, binding, matchingIds);
}

bool IsImageRunning(TextView imageName, SnapshotBinding& binding, ProcessIds* matchingIds,
                    std::vector<Text>* matchingNames) {
    if (matchingIds) matchingIds->clear();
    if (matchingNames) matchingNames->clear();
    if (!Bind(binding)) return false;

    const platform::UniqueHandle snapshot = platform::CreateProcessSnapshot(binding.createSnapshot);
    if (!snapshot) return false;

    const Text upperTarget = AsciiUpper(imageName);
    // A tool whose own file is named like the target must not wait for itself.
    const std::uint32_t self = platform::CurrentProcessId();
    bool matched = false;
    platform::ProcessEntry entry{};
    for (bool fetched = platform::FirstProcess(binding.firstProcess, snapshot.get(), entry); fetched;
         fetched = platform::NextProcess(binding.nextProcess, snapshot.get(), entry)) {
        if (entry.processId != self && NameMatches(EntryName(entry), upperTarget)) {
            matched = true;
            if (matchingIds) matchingIds->push_back(entry.processId);
            if (matchingNames) matchingNames->emplace_back(EntryName(entry));
        }
    }
    return matched;
}
