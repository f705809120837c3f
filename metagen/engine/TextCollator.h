#pragma once

// Binary sort keys and the language collators that make them.
//
// A key is a run of 5-byte units, one per character: a class byte that orders
// kinds of characters, then a 32-bit big-endian weight. Keys compare bytewise;
// an empty text gives the single byte 0xFF.

#include <cstddef>
#include <cstdint>
#include <span>

namespace text_collator {

// Character classes returned by GetCharClass.
enum CharClass : int {
  kClassDigit = 0,
  kClassSymbol = 1,
  kClassLatin = 2,
  kClassCyrillic = 3,
  kClassKana = 4,
  kClassHangul = 5,
  kClassIdeograph = 6,
  kClassCodePageIdeograph = 7,
  kClassOther = 8,
};

// Index bucket of a character that is not a letter.
constexpr int kNoLetterIndex = 44;

// One collator per key: holds only its language (the dynamic type) and two flags.
class Collator {
 public:
  Collator() = default;
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;
  virtual ~Collator() = default;

  // Sign of the bytewise comparison of the two texts' keys.
  virtual int Compare(const char* textA, int lengthA, const char* textB, int lengthB);
  // Always 0. With a null buffer or a size of 0 or less only *keySize is set;
  // nothing is written past bufferSize.
  virtual int MakeKey(const char* text, int length, uint8_t* buffer, int bufferSize, int* keySize);
  virtual int GetIndexCharacter(const char* text, int length);
  virtual int MapIndex(int bucket, int* count);
  virtual int GetCharClass(uint32_t c);
  virtual uint8_t GetClassByte(int charClass) = 0;
  virtual uint32_t ToLower(uint32_t c);
  virtual uint32_t FoldAccent(uint32_t c);
  // Returns the first letter of a ligature and puts the second in *second
  // (0 when c is no ligature).
  virtual uint32_t SplitLigature(uint32_t c, uint32_t* second);
  virtual int GetLetterIndex(uint32_t c);
  virtual uint32_t Normalize(uint32_t c);
  virtual uint32_t NormalizeWidthAndCase(uint32_t c);
  virtual uint32_t WeightDigit(uint32_t c);
  virtual uint32_t WeightSymbol(uint32_t c);
  virtual uint32_t WeightLatin(uint32_t c);
  virtual uint32_t WeightCyrillic(uint32_t c);
  virtual uint32_t WeightKana(uint32_t c);
  virtual uint32_t WeightHangul(uint32_t c);
  virtual uint32_t WeightIdeograph(uint32_t c);
  virtual uint32_t WeightCodePageIdeograph(uint32_t c);

  void SetSkipArticle(bool on) { m_skipArticle = on; }
  void SetNumeric(bool on) { m_numeric = on; }
  bool SkipArticle() const { return m_skipArticle; }
  bool Numeric() const { return m_numeric; }

 private:
  bool m_skipArticle = false;
  bool m_numeric = false;
};

class EnglishCollator : public Collator {
 public:
  uint8_t GetClassByte(int charClass) override;
};
class FrenchCollator : public EnglishCollator {};
class GermanCollator : public EnglishCollator {};
class ItalianCollator : public EnglishCollator {};
class DutchCollator : public EnglishCollator {};
class PortugueseCollator : public EnglishCollator {};

// A letter in both cases with a value: a weight or an index bucket.
struct LetterValue {
  uint32_t upper;
  uint32_t lower;
  int value;
};

// What sets a Latin alphabet apart from the English one: the letters the accent
// fold keeps, their index buckets, and the weights of its letters.
struct Alphabet {
  enum OtherLetters { kBaseWeight, kZeroWeight, kCodePointWeight };
  std::span<const uint32_t> kept;
  std::span<const LetterValue> indexes;
  std::span<const LetterValue> weights;
  OtherLetters others;  // the weight of a Latin letter outside the table
};

class AlphabetCollator : public EnglishCollator {
 public:
  uint32_t FoldAccent(uint32_t c) override;
  int GetLetterIndex(uint32_t c) override;
  uint32_t WeightLatin(uint32_t c) override;

 protected:
  // The language's tables; the collator itself holds only its flags.
  virtual const Alphabet& Letters() const = 0;
};

class SpanishCollator : public AlphabetCollator {
 protected:
  const Alphabet& Letters() const override;
};

class PolishCollator : public AlphabetCollator {
 protected:
  const Alphabet& Letters() const override;
};

class FinnishCollator : public AlphabetCollator {
 protected:
  const Alphabet& Letters() const override;
};
class SwedishCollator : public FinnishCollator {};

class DanishCollator : public AlphabetCollator {
 public:
  uint32_t SplitLigature(uint32_t c, uint32_t* second) override;

 protected:
  const Alphabet& Letters() const override;
};
class NorwegianCollator : public DanishCollator {};

class TurkishCollator : public AlphabetCollator {
 public:
  int MapIndex(int bucket, int* count) override;
  uint32_t ToLower(uint32_t c) override;

 protected:
  const Alphabet& Letters() const override;
};

class RussianCollator : public Collator {
 public:
  int GetCharClass(uint32_t c) override;
  uint8_t GetClassByte(int charClass) override;
  uint32_t WeightCyrillic(uint32_t c) override;
};

class KoreanCollator : public Collator {
 public:
  int GetCharClass(uint32_t c) override;
  uint8_t GetClassByte(int charClass) override;
};

class SimplifiedChineseCollator : public Collator {
 public:
  int GetCharClass(uint32_t c) override;
  uint8_t GetClassByte(int charClass) override;
};
class TraditionalChineseCollator : public SimplifiedChineseCollator {};

class JapaneseCollator : public Collator {
 public:
  int MapIndex(int bucket, int* count) override;
  int GetCharClass(uint32_t c) override;
  uint8_t GetClassByte(int charClass) override;
  int GetLetterIndex(uint32_t c) override;
  uint32_t WeightCodePageIdeograph(uint32_t c) override;
};

// Decodes the UTF-8 sequence at *position (which must be below length) and
// moves *position past it. Nothing is validated, but nothing past length is
// read: a sequence cut off by the end counts as its lead byte's value and ends
// the text.
uint32_t Utf8DecodeChar(const uint8_t* text, size_t length, size_t* position);

// Position after a leading "the ", "a " or "an " (any width and case), else start.
size_t CollatorSkipArticle(Collator& collator, const uint8_t* text, size_t start, size_t length);

// Reads the run of digits at start as one number (saturating at 0xFFFFFFFF);
// returns the position after the run.
size_t CollatorParseDigits(Collator& collator, const uint8_t* text, size_t start, size_t length, uint32_t* number);

// The Japanese double-byte code (code page 932) of a character; false when it
// has none.
bool CollatorOemDoubleByte(uint32_t c, uint16_t* code);

// The weight of a character of the given class.
uint32_t CollatorWeight(Collator& collator, int charClass, uint32_t c);

// Folding tables (exposed for tests).
uint32_t FullWidthFold(uint32_t c);   // U+FF00-U+FFEF, others unchanged
uint32_t KanaFold(uint32_t c);        // U+3040-U+30FF, others unchanged
uint32_t BaseAccentFold(uint32_t c);  // U+00C0-U+017F, others unchanged

}  // namespace text_collator

// The collator of a language id (0-19; any other id gives the English one),
// both flags off; null when it cannot be allocated. Delete it after use.
text_collator::Collator* TextCollatorCreate(int languageId);

// Makes the key of text[0..length) in one block allocated here; 0, or -1 when
// the collator or the block cannot be allocated (*key stays null). Free the
// block with MetaGenFreeSortKey.
int MetaGenMakeSortKey(int languageId, const char* text, int length, uint8_t** key, int* keyLength, bool skipArticle,
                       bool numeric);
void MetaGenFreeSortKey(uint8_t* key);
