// The measures' refusal messages, exactly as they print them, for the tests
// of the measures, the matrix builders and whole runs.
#ifndef CORVANE_TESTS_MEASURES_REFUSALS_H_
#define CORVANE_TESTS_MEASURES_REFUSALS_H_

namespace refusals {

inline constexpr char kSegmentMessage[] = "\nERROR en MakeSegmentVectorIm() - Necesita PGM\n\n";
inline constexpr char kHistogramMessage[] =
    "ERROR en 'HistogramIm()'. Funcion necesita imagen PGM/RGM\n";
inline constexpr char kJoinMessage[] =
    "\nERROR en JoinHistogramIm(): Las imagenes han de ser del mismo tamanyo\n\n";
inline constexpr char kEntropyMessage[] = "\nERROR en EntropyIm(): La imagen ha de ser PGM\n\n";

}  // namespace refusals

#endif  // CORVANE_TESTS_MEASURES_REFUSALS_H_
