/*
 * Writes a benchmark workload as an MS OLE compound file through libgsf, to a file or to memory,
 * and reads it back. Write puts w.streams streams of w.streamSize bytes under the root when
 * w.storages is 0, or the same streams inside each of w.storages storages. Read opens the same
 * names and returns the total bytes it read. Init runs gsf_init.
 */
#include "gsf_side.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <algorithm>

namespace gsfside {

namespace {

// Each stream is written from the same `data`, so it must hold at least w.streamSize bytes.
void WriteStreams(GsfOutfile* folder, const bench::Workload& w, const std::uint8_t* data) {
    for (size_t i = 0; i < w.streams; ++i) {
        GsfOutput* child = gsf_outfile_new_child(folder, bench::StreamName(i).c_str(), FALSE);
        gsf_output_write(child, w.streamSize, data);
        gsf_output_close(child);
        g_object_unref(child);
    }
}

size_t ReadStreams(GsfInfile* folder, const bench::Workload& w, std::vector<std::uint8_t>* buffer) {
    size_t total = 0;
    for (size_t i = 0; i < w.streams; ++i) {
        GsfInput* child = gsf_infile_child_by_name(folder, bench::StreamName(i).c_str());
        // A missing stream is skipped and adds nothing to the total.
        if (child == nullptr) continue;
        gsf_off_t size = gsf_input_size(child);
        // A stream's size is counted only when its read succeeds; for example, 3 streams of 4096
        // bytes give 12288.
        if (gsf_input_read(child, static_cast<size_t>(size), buffer->data()) != nullptr)
            total += static_cast<size_t>(size);
        g_object_unref(child);
    }
    return total;
}

}  // namespace

void Init() {
    gsf_init();
}

Image Write(const bench::Workload& w, const char* path, const std::uint8_t* data) {
    // A null path writes into a memory sink, whose bytes are returned below.
    GsfOutput* sink = path ? gsf_output_stdio_new(path, nullptr) : gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new(sink);
    if (w.storages == 0) {
        WriteStreams(ole, w, data);
    } else {
        for (size_t s = 0; s < w.storages; ++s) {
            GsfOutput* folder = gsf_outfile_new_child(ole, bench::StorageName(s).c_str(), TRUE);
            WriteStreams(GSF_OUTFILE(folder), w, data);
            gsf_output_close(folder);
            g_object_unref(folder);
        }
    }
    // The root is closed before the sink's bytes are taken.
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    Image image;
    // For an on-disk write the image stays empty.
    if (!path) {
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
        image.assign(bytes, bytes + gsf_output_size(sink));
    }
    g_object_unref(sink);  // closing the OLE file closed its sink
    return image;
}

size_t Read(const bench::Workload& w, const char* path, const Image& image) {
    GsfInput* source =
        path ? gsf_input_stdio_new(path, nullptr)
             : gsf_input_memory_new(image.data(), static_cast<gsf_off_t>(image.size()), FALSE);
    GsfInfile* ole = gsf_infile_msole_new(source, nullptr);
    g_object_unref(source);
    // If the file cannot be opened as OLE, nothing is read and the result is 0.
    if (ole == nullptr) return 0;
    static std::vector<std::uint8_t> buffer;  // one buffer for every run, as for the plain copy
    // The buffer grows to the largest streamSize seen so far and never shrinks.
    buffer.resize(std::max(buffer.size(), w.streamSize));
    size_t total = 0;
    if (w.storages == 0) {
        total = ReadStreams(ole, w, &buffer);
    } else {
        for (size_t s = 0; s < w.storages; ++s) {
            GsfInput* folder = gsf_infile_child_by_name(ole, bench::StorageName(s).c_str());
            // A missing storage is skipped, like a missing stream.
            if (folder == nullptr) continue;
            total += ReadStreams(GSF_INFILE(folder), w, &buffer);
            g_object_unref(folder);
        }
    }
    g_object_unref(ole);
    return total;
}

}  // namespace gsfside
