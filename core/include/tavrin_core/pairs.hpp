// Lists of element pairs for explicit instantiation, generated from the
// element table: TAVRIN_FOR_EACH_<SOURCE KIND>_<TARGET KIND>(M) expands M(S, T)
// once per pair of those kinds, TAVRIN_FOR_EACH_PAIR(M) once per pair.
#pragma once

#include "tavrin_core/elements.hpp"

// The table is walked inside its own expansion, which the preprocessor
// forbids; the inner walk is deferred by two scans and run by the EVAL pass.
#define TAVRIN_PP_EMPTY_()
#define TAVRIN_PP_DEFER_(m) m TAVRIN_PP_EMPTY_()
#define TAVRIN_PP_OBSTRUCT_(m) m TAVRIN_PP_DEFER_(TAVRIN_PP_EMPTY_)()
#define TAVRIN_PP_EVAL_(...) TAVRIN_PP_EVAL1_(TAVRIN_PP_EVAL1_(__VA_ARGS__))
#define TAVRIN_PP_EVAL1_(...) __VA_ARGS__
#define TAVRIN_PP_TYPES_INDIRECT_() TAVRIN_ELEMENT_TYPES

// TAVRIN_PP_IF_<wanted>_<kind>(x): x when the kind is the wanted one.
#define TAVRIN_PP_IF_Int_Int(...) __VA_ARGS__
#define TAVRIN_PP_IF_Int_Float(...)
#define TAVRIN_PP_IF_Float_Int(...)
#define TAVRIN_PP_IF_Float_Float(...) __VA_ARGS__
#define TAVRIN_PP_IF_Any_Int(...) __VA_ARGS__
#define TAVRIN_PP_IF_Any_Float(...) __VA_ARGS__

#define TAVRIN_PP_ROW_(S, name, key, npy, KS, WS, WT, M) \
    TAVRIN_PP_IF_##WS##_##KS(TAVRIN_PP_OBSTRUCT_(TAVRIN_PP_TYPES_INDIRECT_)()(TAVRIN_PP_CELL_, S, WT, M))
#define TAVRIN_PP_CELL_(T, name, key, npy, KT, S, WT, M) TAVRIN_PP_IF_##WT##_##KT(M(S, T))
#define TAVRIN_PP_PAIRS_(WS, WT, M) TAVRIN_PP_EVAL_(TAVRIN_ELEMENT_TYPES(TAVRIN_PP_ROW_, WS, WT, M))

#define TAVRIN_FOR_EACH_PAIR(M) TAVRIN_PP_PAIRS_(Any, Any, M)
#define TAVRIN_FOR_EACH_INT_INT(M) TAVRIN_PP_PAIRS_(Int, Int, M)
#define TAVRIN_FOR_EACH_FLOAT_INT(M) TAVRIN_PP_PAIRS_(Float, Int, M)
#define TAVRIN_FOR_EACH_INT_FLOAT(M) TAVRIN_PP_PAIRS_(Int, Float, M)
#define TAVRIN_FOR_EACH_FLOAT_FLOAT(M) TAVRIN_PP_PAIRS_(Float, Float, M)

// TAVRIN_FOR_EACH_FLOAT_SOURCE(M, T): M(S, T) for every float type S.
#define TAVRIN_PP_FLOAT_ROW_(S, name, key, npy, KS, M, T) TAVRIN_PP_IF_Float_##KS(M(S, T))
#define TAVRIN_FOR_EACH_FLOAT_SOURCE(M, T) TAVRIN_ELEMENT_TYPES(TAVRIN_PP_FLOAT_ROW_, M, T)
