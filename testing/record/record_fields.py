"""The report's field keys for scripts and tests in Python, and reports built from them.

The keys come from common/record/fields.json, which record_test checks against the record's field
table, so no script keeps its own copy. Import with this folder on sys.path.
"""
import json
import os

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

with open(os.path.join(_ROOT, "common", "record", "fields.json"), encoding="utf-8") as _file:
    KEYS = tuple(json.load(_file))


def _check_known(keys):
    unknown = [key for key in keys if key not in KEYS]
    if unknown:
        raise KeyError(f"not a field of the report: {', '.join(unknown)}")


def report(**values):
    """A report with every field in order: the values given, and "" for the others."""
    _check_known(values)
    return {key: values.get(key, "") for key in KEYS}


def ordered(values):
    """(key, value) pairs in field order from a dict that gives every field and no other."""
    _check_known(values)
    missing = [key for key in KEYS if key not in values]
    if missing:
        raise KeyError(f"no value for the field: {', '.join(missing)}")
    return [(key, values[key]) for key in KEYS]
