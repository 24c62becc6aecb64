# The fuzz targets: each NAME builds fuzz_NAME from its source, seeds from
# fuzz/corpus/NAME and keeps inputs that once crashed it in
# fuzz/regressions/NAME. Read by the fuzz build and by the replay tests.
set(KELP_FUZZ_TARGETS stream_parser handler_sequence hyperv_extent record_decoders
  stream_prescan)
set(KELP_FUZZ_SOURCE_stream_parser StreamParserFuzzer.cpp)
set(KELP_FUZZ_SOURCE_handler_sequence HandlerSequenceFuzzer.cpp)
set(KELP_FUZZ_SOURCE_hyperv_extent HyperVExtentFuzzer.cpp)
set(KELP_FUZZ_SOURCE_record_decoders RecordDecodersFuzzer.cpp)
set(KELP_FUZZ_SOURCE_stream_prescan StreamPrescanFuzzer.cpp)
# The driver's sources a target needs besides the decoders, from the source
# root.
set(KELP_FUZZ_DRIVER_SOURCES_stream_prescan
  driver/input/BackupStreamReader.cpp driver/input/SparseDataLayout.cpp
  driver/input/StreamRecordPlan.cpp driver/io/FileIo.cpp driver/io/FileRange.cpp)
