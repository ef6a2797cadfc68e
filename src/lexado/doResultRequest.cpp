// Evaluation of the letters laid in a turn.
#include "lexado/lexado.h"

namespace lexado {

// Scores the letters the active player has laid on a board of their own against the shared main
// board. DoResultRequest first checks the placement, and each refusal returns through fail before
// anything is stored. It then reads the main word, passing the word factor from letter to letter
// through letterValue, and after that a cross word for each laid letter that touches others.
// LastResult is set only at the end, when the total is complete.
LetterScore letterValue(Rune l, int ix, int iy, bool newLetter, std::int64_t wFac) {
  // A lower-case joker is looked up as the blank, worth 0, so a letter premium adds nothing to it
  // while a word premium still counts.
  Rune key = IsLower(l) ? Space : l;
  std::int64_t letterFactor = 1;
  // Letters already on the main board get no premium. The range test guards the table index.
  if (newLetter && ix >= 0 && ix < BoardSize && iy >= 0 && iy < BoardSize) {
    switch (fieldtype[ix][iy]) {
      case 1:
        // The factor passed in is multiplied, so two double word squares in one word give 4.
        wFac *= 2;
        break;
      case 2:
        wFac *= 3;
        break;
      case 3:
        letterFactor = 2;
        break;
      case 4:
        letterFactor = 3;
        break;
      default:
        break;
    }
  }
  auto it = values.find(key);
  return {it == values.end() ? 0 : letterFactor * it->second.value, wFac};
}

namespace {

// An empty turn is no failure worth a line: it passes an empty Log.
ResultAnswer fail(const char* text, const Log& log) {
  if (log) log(text);
  return {Result{}, text};
}

bool onBoard(int k) { return k >= 0 && k < BoardSize; }

// Squares of one line of the board, addressed by the varying coordinate.
struct Line {
  bool alongLine;  // true: x fixed, y varies
  int fixed;
  int x(int k) const { return alongLine ? fixed : k; }
  int y(int k) const { return alongLine ? k : fixed; }
};

}  // namespace

ResultAnswer Game::DoResultRequest(const Log& log) {
  // Tested before Active is used as an index, since index 2 would be the main board itself.
  if (Active != 0 && Active != 1) return fail("Keine Buchstaben gelegt!", {});
  const SingleBoard& b = Boards[Active];
  const SingleBoard& main = Boards[MainBoard];
  auto isNew = [&](int x, int y) { return b[x][y] > Space; };
  auto onMain = [&](int x, int y) { return main[x][y] != Space; };

  // On the first turn there is nothing to touch, so covering the start square replaces the contact
  // test.
  if (First && b[7][7] == Space) return fail("Kein Buchstabe auf Startfeld!", log);
  bool connected = First;

  // The minima start beyond the board and the maxima before it, so the first laid letter sets all
  // four.
  int count = 0, minX = BoardSize, maxX = -1, minY = BoardSize, maxY = -1;
  for (int x = 0; x < BoardSize; ++x)
    for (int y = 0; y < BoardSize; ++y) {
      if (!isNew(x, y)) continue;
      ++count;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
      // One letter beside a main-board letter is enough for the whole turn; diagonal contact does
      // not count.
      if (!connected)
        connected = (x > 0 && onMain(x - 1, y)) || (x + 1 < BoardSize && onMain(x + 1, y)) ||
                    (y > 0 && onMain(x, y - 1)) || (y + 1 < BoardSize && onMain(x, y + 1));
    }

  if (count == 0) return fail("Keine Buchstaben gelegt!", {});
  if (!connected) return fail("Neue Buchstaben sind nicht mit vorhandenen Buchstaben verbunden!", log);

  Line line{};
  int lo = 0, hi = 0;
  if (minX == maxX && maxY > minY) {
    line = {true, minX}, lo = minY, hi = maxY;
  } else if ((maxX > minX && minY == maxY) || count == 1) {
    // A single letter lands here too, with x varying; its word along y is then found as a cross
    // word.
    line = {false, maxY}, lo = minX, hi = maxX;
  } else {
    return fail("Die Buchstaben liegen nicht in einer Linie!", log);
  }

  // Gaps may be bridged by main-board letters: laid letters at 3 and 5 need one at 4.
  for (int k = lo; k <= hi; ++k)
    if (!isNew(line.x(k), line.y(k)) && !onMain(line.x(k), line.y(k)))
      return fail("Buchstaben sind nicht verbunden!", log);

  auto result = std::make_shared<Result>();
  result->Idx = Active;

  // Main word: main-board letters before, the laid stretch, letters after.
  std::vector<Rune> word;
  std::int64_t wFac = 1, sum = 0;
  // The factor is applied after the last letter, because a late word premium also multiplies the
  // letters before it.
  auto take = [&](int k, bool fresh) {
    int x = line.x(k), y = line.y(k);
    Rune l = fresh ? b[x][y] : main[x][y];
    LetterScore s = letterValue(l, x, y, fresh, wFac);
    sum += s.points;
    wFac = s.wFac;
    word.push_back(l);
  };
  int start = lo;
  while (onBoard(start - 1) && onMain(line.x(start - 1), line.y(start - 1))) --start;
  for (int k = start; k < lo; ++k) take(k, false);
  for (int k = lo; k <= hi; ++k) take(k, isNew(line.x(k), line.y(k)));
  for (int k = hi + 1; onBoard(k) && onMain(line.x(k), line.y(k)); ++k) take(k, false);

  std::int64_t total = 0;
  auto text = [](const std::vector<Rune>& w) {
    std::string s;
    for (Rune r : w) s += RuneText(r);
    return s;
  };
  // Later in the game, a lone letter without neighbours along this line scores through its cross
  // word only.
  if (word.size() >= 2 || First) {
    result->Words.push_back({text(word), wFac * sum});
    total += wFac * sum;
  }

  // Cross words through each laid letter, in the other direction.
  Line cross{};
  cross.alongLine = !line.alongLine;
  for (int k = lo; k <= hi; ++k) {
    int nx = line.x(k), ny = line.y(k);
    if (!isNew(nx, ny)) continue;
    cross.fixed = line.alongLine ? ny : nx;
    int at = line.alongLine ? nx : ny;  // n's index along the cross line
    int first = at, last = at;
    while (onBoard(first - 1) && onMain(cross.x(first - 1), cross.y(first - 1))) --first;
    while (onBoard(last + 1) && onMain(cross.x(last + 1), cross.y(last + 1))) ++last;
    if (first == at && last == at) continue;

    std::vector<Rune> cw;
    std::int64_t crossSum = 0;
    for (int i = first; i <= last; ++i) {
      // The laid letter is scored apart, below, as it alone takes the premium.
      if (i == at) {
        cw.push_back(b[nx][ny]);
        continue;
      }
      Rune l = main[cross.x(i)][cross.y(i)];
      crossSum += letterValue(l, cross.x(i), cross.y(i), false, 1).points;
      cw.push_back(l);
    }
    // The factor starts at 1 again: a new N on a double word square beside an E gives 2 * (1 + 1)
    // = 4.
    LetterScore n = letterValue(b[nx][ny], nx, ny, true, 1);
    std::int64_t val = n.wFac * (crossSum + n.points);
    result->Words.push_back({text(cw), val});
    total += val;
  }

  // The bonus is added after all factors, so no premium multiplies it.
  if (count >= STORELETTERS) {
    result->Bonus = 50;
    total += 50;
  }
  result->Total = total;
  LastResult = result;
  return {*result, ""};
}

}  // namespace lexado
