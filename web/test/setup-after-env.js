// Integer arrays compared whole, as bytes: toEqual otherwise walks a typed array element by element
// and then again as its entries, which takes most of a minute for the few megabytes of a database
// file. Arrays of the same kind are equal when their bytes are; anything else is left to toEqual.
// The kind is the tag and the class's name: a Buffer is a Uint8Array by its tag, but Jest tells the
// two apart, while arrays made in the test's realm and in Node's are of one kind.
const INTEGER_ARRAYS = new Set(['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array', 'BigInt64Array', 'BigUint64Array']);
const tagOf = (value) => Object.prototype.toString.call(value).slice(8, -1);
const classOf = (value) => value.constructor?.name;
const bytesOf = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);

expect.addEqualityTesters([
  function sameIntegerArrays(a, b) {
    if (!ArrayBuffer.isView(a) || !ArrayBuffer.isView(b)) return undefined;
    if (tagOf(a) !== tagOf(b) || classOf(a) !== classOf(b) || !INTEGER_ARRAYS.has(tagOf(a))) return undefined;
    return bytesOf(a).equals(bytesOf(b));
  },
]);
