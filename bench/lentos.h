// Slow senders against the set-up phase: forty callers, one from each of 127.0.0.2 to
// 127.0.0.41, each sending the first two bytes of a user data record and then a byte
// every `paso` seconds, and connecting again whenever the gateway closes them; while
// they hold the set-up phase, partners call from 127.0.0.1 one after another.  How
// long each partner took to reach its host, or that it was refused.  A figure, never
// a verdict.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace banco {

struct AjustesLentos {
  int lentos = 40;        // at most 200 (127.0.0.2 up)
  int socios = 10;
  double paso = 50;       // seconds between two bytes of a slow sender
  double intervalo = 1;   // seconds between two partners
  std::string dirBin;     // where mvlproxy is
};

struct ResultadoLentos {
  int lentos = 0;                // slow senders connected when the partners began
  std::vector<double> segundos;  // per partner: to its host, < 0 when refused
  int cortados = 0;              // slow senders' connections the gateway closed
  std::string error;
};

ResultadoLentos MideLentos(const AjustesLentos& a, FILE* progreso);

std::string DescribeLentos(const ResultadoLentos& r);

}  // namespace banco
