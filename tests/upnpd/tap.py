"""Runs a unittest module's cases and reports them as TAP, one line per case,
so that meson counts each case."""

import sys
import unittest


class TapResult(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.number = 0

    def _line(self, test, ok, note=""):
        self.reported = True
        self.number += 1
        print(f"{'ok' if ok else 'not ok'} {self.number} - {test.id()}{note}", flush=True)

    def startTest(self, test):
        super().startTest(test)
        self.subtest_errors = []
        self.reported = False

    def stopTest(self, test):
        # Failed subtests alone leave the case unreported by unittest.
        if not self.reported:
            self._failed_with(test, self.subtest_errors)
        super().stopTest(test)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.subtest_errors.append(self._exc_info_to_string(err, subtest))

    def addSuccess(self, test):
        # A case whose subtests failed is reported failed, with each failure.
        if self.subtest_errors:
            self._failed_with(test, self.subtest_errors)
            return
        self._line(test, True)

    def _failed_with(self, test, texts):
        self._line(test, False)
        for text in texts:
            for line in text.splitlines():
                print(f"# {line}", flush=True)

    def addSkip(self, test, reason):
        self._line(test, True, f" # SKIP {reason}")

    def _failed(self, test, err):
        self._failed_with(test, self.subtest_errors + [self._exc_info_to_string(err, test)])

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._failed(test, err)

    def addError(self, test, err):
        super().addError(test, err)
        self._failed(test, err)


def main(module_name="__main__"):
    suite = unittest.defaultTestLoader.loadTestsFromName(module_name) if module_name != "__main__" \
        else unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    if len(sys.argv) > 1:
        # Case names to run, for a run by hand.
        suite = unittest.TestSuite(t for t in _flatten(suite)
                                   if any(name in t.id() for name in sys.argv[1:]))
    count = suite.countTestCases()
    print(f"1..{count}", flush=True)
    result = TapResult()
    suite.run(result)
    sys.exit(0 if result.wasSuccessful() else 1)


def _flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _flatten(item)
        else:
            yield item
