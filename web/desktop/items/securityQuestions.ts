// The stored text of a credential's security questions. The phone now writes a JSON array of
// {question, answer}; older vaults hold "Q: …" / "A: …" blocks separated by an empty line.

export interface SecurityQuestion {
  question: string;
  answer: string;
}

function isPair(value: unknown): value is SecurityQuestion {
  if (typeof value !== 'object' || value === null) return false;
  const { question, answer } = value as { question?: unknown; answer?: unknown };
  return typeof question === 'string' && typeof answer === 'string';
}

function fromBlocks(text: string): SecurityQuestion[] {
  return text
    .split('\n\n')
    .map((block) => {
      const lines = block.split('\n');
      const question = lines.find((line) => line.startsWith('Q: '))?.slice(3) ?? '';
      const answer = lines.find((line) => line.startsWith('A: '))?.slice(3) ?? '';
      return { question, answer };
    })
    .filter((pair) => pair.question !== '' || pair.answer !== '');
}

export function parseSecurityQuestions(text: string | null | undefined): SecurityQuestion[] {
  if (typeof text !== 'string' || text.trim() === '') return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return fromBlocks(text);
  }
  if (!Array.isArray(parsed)) return fromBlocks(text);
  return parsed
    .filter(isPair)
    .filter((pair) => pair.question !== '' || pair.answer !== '')
    .map(({ question, answer }) => ({ question, answer }));
}

export function serializeSecurityQuestions(pairs: readonly SecurityQuestion[]): string {
  const kept = pairs
    .filter((pair) => pair.question.trim() !== '' || pair.answer.trim() !== '')
    .map(({ question, answer }) => ({ question, answer }));
  return kept.length > 0 ? JSON.stringify(kept) : '';
}
