# The fuzz targets: each NAME builds fuzz_NAME from its source, seeds from
# fuzz/corpus/NAME and keeps inputs that once crashed it in
# fuzz/regressions/NAME. Read by the fuzz build and by the replay tests.
set(KELP_FUZZ_TARGETS stream_parser handler_sequence hyperv_extent record_decoders)
set(KELP_FUZZ_SOURCE_stream_parser StreamParserFuzzer.cpp)
set(KELP_FUZZ_SOURCE_handler_sequence HandlerSequenceFuzzer.cpp)
set(KELP_FUZZ_SOURCE_hyperv_extent HyperVExtentFuzzer.cpp)
set(KELP_FUZZ_SOURCE_record_decoders RecordDecodersFuzzer.cpp)
